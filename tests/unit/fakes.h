// In-memory stand-ins for the host, so the program's logic runs without a display.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/app.h"

namespace fakes {

// The credential store's one item in memory; each operation can be made to fail with a text,
// which leaves the item as it was. It answers inside the call, or, with `hold`, only when the
// test calls `answer_held` (as a store that waits for the user to unlock it).
class FakeCredentialStore : public host::CredentialStore {
 public:
  // The answer carries the kept item, which is empty when none is kept, unless lookup_error is
  // set.
  void lookup(Found done) override {
    answer([this, done = std::move(done)] {
      if (lookup_error) return done(host::fail(*lookup_error));
      done(item);
    });
  }
  // writes counts at call time, so held and failing writes are counted too.
  void store(std::string_view secret, Done done) override {
    ++writes;
    // The secret is copied because a held answer can run after the caller's string is gone.
    answer([this, secret = std::string(secret), done = std::move(done)] {
      if (store_error) return done(host::fail(*store_error));
      item = secret;
      done({});
    });
  }
  void remove(Done done) override {
    ++writes;
    answer([this, done = std::move(done)] {
      if (remove_error) return done(host::fail(*remove_error));
      item.reset();
      done({});
    });
  }
  // The queue is moved out first, so answers queued while these run wait for the next call instead
  // of joining this loop. clear() then gives `held` a known empty state.
  void answer_held() {
    auto answers = std::move(held);
    held.clear();
    for (auto& a : answers) a();
  }
  std::optional<std::string> item;
  std::optional<std::string> lookup_error, store_error, remove_error;
  int writes = 0;
  bool hold = false;
  std::vector<std::function<void()>> held;

 private:
  // Runs the outcome inside the caller's call, or keeps it for answer_held while `hold` is set.
  void answer(std::function<void()> outcome) {
    if (hold) {
      held.push_back(std::move(outcome));
    } else {
      outcome();
    }
  }
};

// --- insertion: one virtual clock and one timeline for the window, the clipboard and the keys --
// Entries read "TIME what", TIME in virtual milliseconds; waits advance the clock, nothing sleeps.
struct Timeline {
  uint64_t now_ms = 0;
  std::vector<std::string> entries;
  // Stamps the entry with the clock as it stands; in these fakes only key events and sleeps move
  // the clock.
  void note(const std::string& what) { entries.push_back(std::to_string(now_ms) + " " + what); }
};

class FakeClipboard : public host::Clipboard {
 public:
  explicit FakeClipboard(Timeline& timeline) : timeline_(timeline) {}
  bool available() override { return present; }
  // The attempt is noted before a refusal, so a refused text still shows on the timeline but never
  // reaches `text`.
  host::Outcome clipboard_set_text(std::string_view value) override {
    timeline_.note("clipboard \"" + std::string(value) + "\"");
    if (refuse) return host::fail("the owner refused");
    text = std::string(value);
    return {};
  }
  bool present = true, refuse = false;
  std::optional<std::string> text;

 private:
  Timeline& timeline_;
};

// How input sessions fail: `key_event_fails` counts the posted presses and releases of all
// sessions from 0.
struct InputFaults {
  std::optional<std::string> session_error;
  // This is the index of the posted event that fails, counted with key_events, so 1 fails the
  // second press or release since the runtime began.
  std::optional<size_t> key_event_fails;
  bool text_fails = false;
  size_t key_events = 0;
  // Counts live sessions: each constructor adds one, and each first close takes one away.
  int open_sessions = 0;
};

class FakeInputSession : public host::InputSession {
 public:
  FakeInputSession(Timeline& timeline, InputFaults& faults, host::InputSettings settings)
      : timeline_(timeline), faults_(faults), settings_(settings) {
    ++faults_.open_sessions;
    // Every session opens on the timeline with its key event delay, written as "session 20ms".
    timeline_.note("session " + std::to_string(settings.key_event_delay_ms) + "ms");
  }
  // A session dropped without an explicit close still closes, so it releases its keys and balances
  // open_sessions.
  ~FakeInputSession() override { input_session_close(); }

  host::Outcome input_key(host::NamedKey key, host::KeyDirection direction) override {
    // Indexed by the NamedKey value, so these names must follow that enum's order.
    static constexpr const char* kNames[] = {"Control", "Command", "Shift", "Left", "Backspace", "Insert"};
    return key_event(kNames[static_cast<int>(key)], direction);
  }
  host::Outcome input_text(std::string_view text) override {
    // Typing takes no time on the clock, and a failure is not noted.
    if (faults_.text_fails) return host::fail(std::string(host::kInputTextFailed));
    timeline_.note("text \"" + std::string(text) + "\"");
    return {};
  }
  void input_session_close() override {
    // Close runs only once, so a close followed by the destructor counts the session down only
    // once.
    if (closed_) return;
    closed_ = true;
    if (settings_.release_keys_on_close)
      while (!held_.empty()) (void)post(held_.back(), false);
    --faults_.open_sessions;
    timeline_.note("close");
  }

 private:
  host::Outcome key_event(const std::string& key, host::KeyDirection direction) {
    // A failed press ends a click at once; the release is then left to the session's close.
    if (direction == host::KeyDirection::Release) return post(key, false);
    if (auto s = post(key, true); !s) return s;
    if (direction == host::KeyDirection::Click) return post(key, false);
    return {};
  }
  host::Outcome post(const std::string& key, bool press) {
    // The clock moves before the fault check, so a failing event still costs its delay. For
    // example, a Shift pressed at 180 and an Insert failing at 200 put the closing release at 220.
    timeline_.now_ms += settings_.key_event_delay_ms;
    if (faults_.key_event_fails == faults_.key_events++)
      return host::fail(std::string(press ? host::kInputPressFailed : host::kInputReleaseFailed));
    timeline_.note((press ? "press " : "release ") + key);
    if (press) {
      held_.push_back(key);
    } else if (auto it = std::find(held_.rbegin(), held_.rend(), key); it != held_.rend()) {
      // Drops the most recent matching press; std::next(it).base() is the forward iterator to the
      // element `it` points at.
      held_.erase(std::next(it).base());
    }
    return {};
  }

  Timeline& timeline_;
  InputFaults& faults_;
  host::InputSettings settings_;
  std::vector<std::string> held_;
  bool closed_ = false;
};

// A window that records its operations in a log (and the insertion's timeline) that it
// shares; each operation can be made to fail. The display-wide queries answer from its fields.
class FakeWindow : public host::Window {
 public:
  // The log and the timeline belong to the runtime and are shared with its other fakes.
  FakeWindow(std::string label, std::vector<std::string>& log, Timeline& timeline)
      : label_(std::move(label)), log_(log), timeline_(timeline) {}
  const std::string& label() const override { return label_; }

  host::Result<bool> is_visible() override {
    log_.push_back("is_visible");
    if (fail_visible) return host::fail("visibility query failed");
    // A minimised window counts as not visible even while `visible` is set.
    return visible && !minimised;
  }
  host::Outcome show() override {
    log_.push_back("show");
    timeline_.note("show");
    if (fail_show) return host::fail("show failed");
    // Showing also brings a minimised window back.
    visible = true;
    minimised = false;
    return {};
  }
  host::Outcome hide() override {
    log_.push_back("hide");
    timeline_.note("hide");
    if (fail_hide) return host::fail("hide failed");
    // Hiding leaves `minimised` as it is.
    visible = false;
    return {};
  }
  host::Result<bool> is_focused() override {
    log_.push_back("is_focused");
    // Of the window's queries, only this one also goes on the timeline.
    timeline_.note("is_focused");
    if (fail_focused) return host::fail("focus query failed");
    return focused;
  }
  // Focusing never fails and is not put on the timeline.
  host::Outcome set_focus() override {
    log_.push_back("set_focus");
    focused = true;
    return {};
  }
  // The position queries and the scale query never fail.
  host::Result<host::PhysicalPosition> inner_position() override { return noted("inner_position", position); }
  host::Result<host::PhysicalPosition> outer_position() override { return noted("outer_position", position); }
  host::Result<host::PhysicalSize> inner_size() override { return size_noted("inner_size"); }
  host::Result<host::PhysicalSize> outer_size() override { return size_noted("outer_size"); }
  host::Result<double> scale_factor() override { return noted("scale_factor", scale); }
  host::Outcome set_position(host::PhysicalPosition p) override {
    log_.push_back("set_position " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (fail_set_position) return host::fail("move failed");
    position = p;
    return {};
  }
  host::Result<std::optional<host::Monitor>> current_monitor() override {
    log_.push_back("current_monitor");
    if (fail_monitor) return host::fail("monitor query failed");
    return monitor;
  }
  host::Outcome eval(std::string_view script) override {
    log_.push_back("eval " + std::string(script));
    if (fail_eval) return host::fail("evaluation failed");
    return {};
  }
  // Not logged, unlike most operations.
  host::Result<bool> page_loaded() override {
    if (fail_page_loaded) return host::fail("load query failed");
    return loaded;
  }
  host::Outcome renew_page() override {
    log_.push_back("renew_page");
    // The page counts as not loaded until a test sets `loaded` again.
    loaded = false;
    return {};
  }
  host::Result<host::CursorPosition> cursor_position() override {
    log_.push_back("cursor_position");
    // Without a pointer position set, the query fails.
    if (!cursor) return host::fail("no pointer");
    return *cursor;
  }
  host::Result<std::optional<host::Monitor>> primary_monitor() override {
    return noted("primary_monitor", monitor);
  }
  host::Result<std::vector<host::Monitor>> available_monitors() override {
    log_.push_back("available_monitors");
    if (fail_monitors) return host::fail("monitor list query failed");
    return monitors;
  }

  bool visible = false;  // asked to be shown
  // Taken off the screen by the window manager (minimised, "show desktop") while `visible`:
  // not on the screen, and a show brings it back.
  bool minimised = false;
  bool focused = false;
  bool loaded = true;  // the page
  host::PhysicalPosition position;
  double scale = 1;
  std::optional<host::PhysicalSize> size = host::PhysicalSize{320, 206};  // none: queries fail
  std::optional<host::Monitor> monitor;  // the window's
  std::vector<host::Monitor> monitors;   // the display's, none unless a test gives them
  std::optional<host::CursorPosition> cursor;
  bool fail_visible = false, fail_show = false, fail_hide = false, fail_focused = false;
  bool fail_set_position = false, fail_monitor = false, fail_monitors = false, fail_eval = false;
  bool fail_page_loaded = false;

 private:
  template <class T>
  host::Result<T> noted(const char* what, T value) {
    log_.push_back(what);
    return value;
  }
  host::Result<host::PhysicalSize> size_noted(const char* what) {
    log_.push_back(what);
    if (!size) return host::fail("size query failed");
    return *size;
  }

  std::string label_;
  std::vector<std::string>& log_;
  Timeline& timeline_;
};

// Owns one window labelled "widget", along with the log, timeline, fakes and flags that tests
// arrange and then read.
class FakeRuntime : public host::Runtime {
 public:
  FakeRuntime() { windows.push_back(std::make_unique<FakeWindow>("widget", log, timeline)); }

  FakeWindow& widget() { return *windows.front(); }

  host::Outcome post_to_main_thread(host::Task task) override {
    // Tasks run at once on the caller's thread, so work posted to the main thread is done before
    // the call returns. After loop_ended, posting fails instead.
    if (loop_ended) return host::fail("the event loop has ended");
    task();
    return {};
  }
  // Records the code instead of ending anything.
  void request_exit(int code) override { exit_code = code; }

  host::Window* find_window(std::string_view label) override {
    // A linear search by label; it returns null when no window has that label.
    for (auto& w : windows)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  const host::AppContext& context() const override { return app_context; }
  host::ShortcutService& shortcut_service() override { return shortcuts; }
  host::CredentialStore& credential_store() override { return secrets; }
  FakeCredentialStore secrets;

  // The key listener: hands `listened` to the callback in order, then ends with `listen_error`,
  // or with success when there is none.
  host::Outcome listen_keys(host::KeyListenerCallback callback) override {
    ++listen_calls;
    // All events are delivered inside this call, before it returns.
    for (const host::KeyListenerEvent& event : listened) callback(event);
    if (listen_error) return host::fail(*listen_error);
    return {};
  }
  std::vector<host::KeyListenerEvent> listened;
  std::optional<std::string> listen_error;
  int listen_calls = 0;

  // Registrations are logged as "register <id in hex>"; a shortcut in `refused` fails with its text.
  struct FakeShortcuts : host::ShortcutService {
    explicit FakeShortcuts(std::vector<std::string>& log) : log(log) {}
    host::Outcome register_shortcut(const host::Shortcut& s) override {
      std::ostringstream entry;
      // The id is written in hex, for instance 0x2a for 42.
      entry << "register 0x" << std::hex << s.id;
      log.push_back(entry.str());
      // A refused shortcut is still logged, but it is not added to `registered`.
      for (const auto& [shortcut, text] : refused)
        if (shortcut == s) return host::fail(text);
      registered.push_back(s);
      return {};
    }
    // Unregistering always succeeds and changes nothing.
    host::Outcome unregister_shortcut(const host::Shortcut&) override { return {}; }
    std::vector<std::string>& log;
    std::vector<host::Shortcut> registered;
    std::vector<std::pair<host::Shortcut, std::string>> refused;
  } shortcuts{log};

  // --- input monitoring and tray ---
  bool input_monitoring_granted() override {
    log.push_back("input_monitoring_granted");
    return granted;
  }
  void request_input_monitoring() override { log.push_back("request_input_monitoring"); }
  host::Outcome tray_build(const host::TrayConfig& config, host::TrayMenuHandler handler) override {
    log.push_back("tray_build");
    // The hook runs before the error check, so it runs for a failing build too. On failure, the
    // config and the handler are not kept.
    if (on_tray_build) on_tray_build();
    if (tray_error) return host::fail(*tray_error);
    tray = config;
    tray_handler = std::move(handler);
    return {};
  }
  bool granted = true;
  std::optional<std::string> tray_error;
  std::function<void()> on_tray_build;
  std::optional<host::TrayConfig> tray;
  host::TrayMenuHandler tray_handler;

  // --- insertion ---
  host::Clipboard& clipboard() override { return fake_clipboard; }
  host::Result<std::unique_ptr<host::InputSession>> input_session_new(
      const host::InputSettings& settings) override {
    // A session failure is noted on the timeline, and no session is made.
    if (input_faults.session_error) {
      timeline.note("session failed");
      return host::fail(*input_faults.session_error);
    }
    // Each session shares the runtime's timeline and faults, so the fault index and the clock run
    // across sessions.
    return std::unique_ptr<host::InputSession>(
        std::make_unique<FakeInputSession>(timeline, input_faults, settings));
  }
  // Waiting only advances the virtual clock.
  void sleep_ms(uint32_t ms) override { timeline.now_ms += ms; }
  Timeline timeline;
  // Declared after `timeline`, so the reference it keeps is to a member that is already built.
  FakeClipboard fake_clipboard{timeline};
  InputFaults input_faults;

  std::vector<std::string> log;
  std::vector<std::unique_ptr<FakeWindow>> windows;
  bool loop_ended = false;
  std::optional<int> exit_code;
  host::AppContext app_context;
};

}  // namespace fakes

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
#include "host/input_activity.h"
#include "host/process.h"

namespace fakes {

class FakeWindow : public host::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool visible = false;  // asked to be shown
  // Taken off the screen by the window manager (minimised, "show desktop") while `visible`:
  // not on the screen, and a show brings it back.
  bool minimised = false;
  bool focused = false;
  bool page_loaded = true;

 private:
  std::string label_;
};

// The credential store's one item in memory; each operation can be made to fail with a text,
// which leaves the item as it was. It answers inside the call, or, with `hold`, only when the
// test calls `answer_held` (as a store that waits for the user to unlock it).
class FakeCredentialStore : public host::CredentialStore {
 public:
  void lookup(Found done) override {
    answer([this, done = std::move(done)] {
      if (lookup_error) return done(host::fail(*lookup_error));
      done(item);
    });
  }
  void store(std::string_view secret, Done done) override {
    ++writes;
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
  void note(const std::string& what) { entries.push_back(std::to_string(now_ms) + " " + what); }
};

class FakeClipboard : public host::Clipboard {
 public:
  explicit FakeClipboard(Timeline& timeline) : timeline_(timeline) {}
  bool available() override { return present; }
  host::Status clipboard_set_text(std::string_view value) override {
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
  std::optional<size_t> key_event_fails;
  bool text_fails = false;
  size_t key_events = 0;
  int open_sessions = 0;
};

class FakeInputSession : public host::InputSession {
 public:
  FakeInputSession(Timeline& timeline, InputFaults& faults, host::InputSettings settings)
      : timeline_(timeline), faults_(faults), settings_(settings) {
    ++faults_.open_sessions;
    timeline_.note("session " + std::to_string(settings.key_event_delay_ms) + "ms");
  }
  ~FakeInputSession() override { input_session_close(); }

  host::Status input_key(host::NamedKey key, host::KeyDirection direction) override {
    static constexpr const char* kNames[] = {"Control", "Command", "Shift", "Left", "Backspace", "Insert"};
    return key_event(kNames[static_cast<int>(key)], direction);
  }
  host::Status input_key(char32_t character, host::KeyDirection direction) override {
    return key_event(character < 0x80 ? std::string(1, static_cast<char>(character)) : "U+" + std::to_string(character), direction);
  }
  host::Status input_text(std::string_view text) override {
    if (faults_.text_fails) return host::fail(std::string(host::kInputTextFailed));
    timeline_.note("text \"" + std::string(text) + "\"");
    return {};
  }
  void input_session_close() override {
    if (closed_) return;
    closed_ = true;
    if (settings_.release_keys_on_close)
      while (!held_.empty()) (void)post(held_.back(), false);
    --faults_.open_sessions;
    timeline_.note("close");
  }

 private:
  host::Status key_event(const std::string& key, host::KeyDirection direction) {
    if (direction == host::KeyDirection::Release) return post(key, false);
    if (auto s = post(key, true); !s) return s;
    if (direction == host::KeyDirection::Click) return post(key, false);
    return {};
  }
  host::Status post(const std::string& key, bool press) {
    timeline_.now_ms += settings_.key_event_delay_ms;
    if (faults_.key_event_fails == faults_.key_events++)
      return host::fail(std::string(press ? host::kInputPressFailed : host::kInputReleaseFailed));
    timeline_.note((press ? "press " : "release ") + key);
    if (press) {
      held_.push_back(key);
    } else if (auto it = std::find(held_.rbegin(), held_.rend(), key); it != held_.rend()) {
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

// Records every window operation in `log`; each operation can be made to fail.
class FakeRuntime : public host::Runtime {
 public:
  FakeRuntime() { windows.push_back(std::make_unique<FakeWindow>("widget")); }

  FakeWindow& widget() { return *windows.front(); }

  host::Status post_to_main_thread(host::Task task) override {
    if (loop_ended) return host::fail("the event loop has ended");
    task();
    return {};
  }
  void request_exit(int code) override { exit_code = code; }

  host::Window* find_window(std::string_view label) override {
    for (auto& w : windows)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  host::Result<bool> window_is_visible(host::Window& w) override {
    log.push_back("is_visible");
    if (fail_visible) return host::fail("visibility query failed");
    return as(w).visible && !as(w).minimised;
  }
  host::Status window_show(host::Window& w) override {
    log.push_back("show");
    timeline.note("show");
    if (fail_show) return host::fail("show failed");
    as(w).visible = true;
    as(w).minimised = false;
    return {};
  }
  host::Status window_hide(host::Window& w) override {
    log.push_back("hide");
    timeline.note("hide");
    if (fail_hide) return host::fail("hide failed");
    as(w).visible = false;
    return {};
  }
  host::Result<bool> window_is_focused(host::Window& w) override {
    log.push_back("is_focused");
    timeline.note("is_focused");
    if (fail_focused) return host::fail("focus query failed");
    return as(w).focused;
  }
  host::Result<host::PhysicalSize> window_outer_size(host::Window&) override {
    log.push_back("outer_size");
    if (!outer_size) return host::fail("size query failed");
    return *outer_size;
  }
  host::Status window_set_position(host::Window&, host::PhysicalPosition p) override {
    log.push_back("set_position " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (fail_set_position) return host::fail("move failed");
    return {};
  }
  host::Result<std::optional<host::Monitor>> window_current_monitor(host::Window&) override {
    log.push_back("current_monitor");
    if (fail_monitor) return host::fail("monitor query failed");
    return monitor;
  }
  host::Status window_eval(host::Window&, std::string_view script) override {
    log.push_back("eval " + std::string(script));
    if (fail_eval) return host::fail("evaluation failed");
    return {};
  }
  host::Result<bool> window_page_loaded(host::Window& w) override {
    if (fail_page_loaded) return host::fail("load query failed");
    return as(w).page_loaded;
  }
  host::Status window_renew_page(host::Window& w) override {
    log.push_back("renew_page");
    as(w).page_loaded = false;
    return {};
  }
  host::Result<host::CursorPosition> global_cursor_position() override {
    log.push_back("cursor_position");
    if (!cursor) return host::fail("no pointer");
    return *cursor;
  }
  const host::AppContext& context() const override { return app_context; }
  host::ShortcutService& shortcut_service() override { return shortcuts; }
  host::CredentialStore& credential_store() override { return secrets; }
  FakeCredentialStore secrets;

  // The key listener: hands `listened` to the callback in order, then ends with `listen_error`,
  // or with success when there is none.
  host::Status listen_keys(host::KeyListenerCallback callback) override {
    ++listen_calls;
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
    host::Status register_shortcut(const host::Shortcut& s) override {
      std::ostringstream entry;
      entry << "register 0x" << std::hex << s.id;
      log.push_back(entry.str());
      for (const auto& [shortcut, text] : refused)
        if (shortcut == s) return host::fail(text);
      registered.push_back(s);
      return {};
    }
    host::Status unregister_shortcut(const host::Shortcut&) override { return {}; }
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
  host::Status tray_build(const host::TrayConfig& config, host::TrayMenuHandler handler) override {
    log.push_back("tray_build");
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
    if (input_faults.session_error) {
      timeline.note("session failed");
      return host::fail(*input_faults.session_error);
    }
    return input_activity.track(std::make_unique<FakeInputSession>(timeline, input_faults, settings));
  }
  void sleep_ms(uint32_t ms) override { timeline.now_ms += ms; }
  // The program's own input sessions, on a clock of their own that a test sets.
  bool input_session_active() override { return input_activity.active(); }
  host::InputSessionActivity::Clock::time_point activity_now{};
  host::InputSessionActivity input_activity{[this] { return activity_now; }};
  Timeline timeline;
  FakeClipboard fake_clipboard{timeline};
  InputFaults input_faults;

  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::vector<std::string> log;
  bool fail_visible = false, fail_show = false, fail_hide = false, fail_focused = false;
  bool fail_set_position = false, fail_monitor = false, fail_eval = false;
  bool fail_page_loaded = false;
  bool loop_ended = false;
  std::optional<host::PhysicalSize> outer_size = host::PhysicalSize{320, 206};
  std::optional<host::Monitor> monitor;
  std::optional<host::CursorPosition> cursor;
  std::optional<int> exit_code;
  host::AppContext app_context;

 private:
  static FakeWindow& as(host::Window& w) { return static_cast<FakeWindow&>(w); }
};

// What the start sequence configured on the builder, and how its steps are made to fail.
struct BuilderRecord {
  std::string ipc_key;
  bool shortcut_plugin = false, invoke_handler = false, setup_hook = false, default_menu = false;
  std::optional<host::AppContext> built_from;
  int builds = 0;
  int runs = 0;
};

class FakeApp : public host::App {
 public:
  FakeApp(BuilderRecord& r, int code) : record_(r), code_(code) {}
  int run() override {
    ++record_.runs;
    return code_;
  }

 private:
  BuilderRecord& record_;
  int code_;
};

class FakeBuilder : public host::AppBuilder {
 public:
  FakeBuilder(BuilderRecord& r, std::optional<std::string> build_error, int run_code)
      : record_(r), build_error_(std::move(build_error)), run_code_(run_code) {}
  AppBuilder& ipc_key(std::string key) override { record_.ipc_key = std::move(key); return *this; }
  AppBuilder& plugin_global_shortcut(host::ShortcutHandler h) override {
    record_.shortcut_plugin = static_cast<bool>(h);
    return *this;
  }
  AppBuilder& invoke_handler(host::AppInvokeHandler h) override {
    record_.invoke_handler = static_cast<bool>(h);
    return *this;
  }
  AppBuilder& setup(host::SetupHook h) override { record_.setup_hook = static_cast<bool>(h); return *this; }
  AppBuilder& default_menu(bool on) override { record_.default_menu = on; return *this; }
  host::Result<std::unique_ptr<host::App>> build(host::AppContext context) override {
    ++record_.builds;
    if (build_error_) return host::fail(*build_error_);
    record_.built_from = std::move(context);
    return std::make_unique<FakeApp>(record_, run_code_);
  }

 private:
  BuilderRecord& record_;
  std::optional<std::string> build_error_;
  int run_code_;
};

class FakeStartServices : public host::StartServices {
 public:
  std::optional<std::string> random_error, spawn_error, join_error, build_error;
  int run_code = 0;
  size_t requested_stack = 0;
  BuilderRecord record;
  std::ostringstream stderr_text;

  host::Result<std::array<uint8_t, 16>> random_bytes() override {
    if (random_error) return host::fail(*random_error);
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
  }
  host::Result<std::unique_ptr<host::JoinableThread>> spawn_thread(
      size_t stack_size, std::function<void()> body) override {
    requested_stack = stack_size;
    if (spawn_error) return host::fail(*spawn_error);
    body();  // the body's effects are what the join hands over
    struct Joined : host::JoinableThread {
      std::optional<std::string> error;
      host::Status join() override {
        if (error) return host::fail(*error);
        return {};
      }
    };
    auto t = std::make_unique<Joined>();
    t->error = join_error;
    return t;
  }
  std::unique_ptr<host::AppBuilder> app_builder() override {
    return std::make_unique<FakeBuilder>(record, build_error, run_code);
  }
  std::ostream& err() override { return stderr_text; }
};

}  // namespace fakes

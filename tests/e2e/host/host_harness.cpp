// host_harness: the real GTK/WebKitGTK host around a page of its own, on a real X server. The
// setup hook starts a driver thread that checks the window operations against the X server
// through a connection of its own, drives the hotkeys with XTest, waits for the page's report
// (sent through the bridge itself), fuzzes the bridge, and ends the run with request_exit.
// One line per check ("ok - …" / "not ok - …"); the exit status is 0 only when all passed.
//
// HARNESS_MODE selects a start-up case instead of the full run:
//   setup-fails       the setup hook fails
//   duplicate-window  two windows with one label: the first ready step fails
//   exit-from-thread  a thread of the program requests exit code 7
//   menu-quit         the default menu's Quit action ends the run
//   media             the page records the microphone (needs a sound server)
//   x-lost            the X connection breaks after the setup hook
// HARNESS_RUN=2 expects what run 1 stored in the page's local storage. HARNESS_BROWSER_LOG names
// the file into which the test's stand-in browser writes each address that it is asked to open.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/app.h"
#include "host/linux/testing.h"
#include "host/process.h"
#include "host/z85.h"
#include "main/configuration.h"
#include "main/grant.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "host/linux/x11.h"

namespace {

using host::Json;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// --- reporting ---------------------------------------------------------------------------------

std::mutex out_mutex;
std::atomic<int> failures{0};

void check(bool ok, std::string_view name, const std::string& detail = {}) {
  std::lock_guard lock(out_mutex);
  if (!ok) ++failures;
  std::cout << (ok ? "ok - " : "not ok - ") << name;
  if (!ok && !detail.empty()) std::cout << ": " << detail;
  std::cout << std::endl;
}

[[noreturn]] void give_up(std::string_view why) {
  check(false, "harness", std::string(why));
  std::_Exit(1);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

template <class A, class B>
std::string differ(const A& got, const B& want) {
  std::ostringstream s;
  s << "got " << got << ", want " << want;
  return s.str();
}

// --- the page ----------------------------------------------------------------------------------

std::string page_file(const std::string& file) {
  std::ifstream in(std::string(HOST_HARNESS_PAGE_DIR) + "/" + file, std::ios::binary);
  if (!in) give_up("cannot read page file " + file);
  std::stringstream plain;
  plain << in.rdbuf();
  return plain.str();
}

std::vector<uint8_t> compress(const std::string& plain) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             out.data()))
    give_up("cannot compress the page");
  out.resize(size);
  return out;
}

std::shared_ptr<const host::EmbeddedStore> page_store() {
  static const char* const kFiles[] = {"index.html", "harness.js", "frame.html", "frame.js"};
  std::vector<std::string> keys;
  std::vector<std::vector<uint8_t>> stored;
  for (const char* file : kFiles) {
    keys.push_back(std::string("/") + file);
    stored.push_back(compress(page_file(file)));
  }
  std::vector<host::AssetEntry> table;
  for (size_t i = 0; i < keys.size(); ++i) table.push_back({keys[i], stored[i]});
  return std::make_shared<const host::EmbeddedStore>(host::EmbeddedFiles{table, {}, {}});
}

host::AppContext harness_context(const std::string& mode) {
  host::AppContext context;
  context.config.identifier = "app.vornell.HostHarness";
  context.config.product_name = "Vornell";
  context.config.version = "0.1.0";
  context.config.windows.push_back(vornell::widget_window_config());
  if (mode == "duplicate-window") context.config.windows.push_back(vornell::widget_window_config());
  context.global_scripts.scripts = {host::global_api_script(), host::global_shortcut_script()};
  context.assets = page_store();
  auto grant = vornell::permission_grant();
  if (!grant) give_up("no grant: " + grant.error());
  context.permission_grant = std::move(*grant);
  return context;
}

// --- shared state between the host's callbacks and the driver -----------------------------------

struct ShortcutRecord {
  host::Shortcut shortcut;
  host::ShortcutEvent event;
  bool had_app;
};

struct Harness {
  std::string mode;
  std::string key;
  host::AppHandle app;
  std::thread::id main_thread;
  std::thread driver;

  std::promise<void> loaded;
  std::once_flag loaded_once;
  std::atomic<int> loads{0};
  std::promise<Json> report;
  std::once_flag report_once;

  std::atomic<int> echo_calls{0}, forbidden_calls{0}, foreign_window_calls{0};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ShortcutRecord> shortcuts;
};

bool on_invoke(Harness& h, const host::AppHandle& app, host::Invocation& call) {
  if (call.window() != app->find_window("widget")) ++h.foreign_window_calls;
  if (call.command() == "echo") {
    ++h.echo_calls;
    auto text = call.string_arg("text");
    if (!text) {
      call.reject(text.error());
    } else {
      if (text->starts_with("forbidden:")) ++h.forbidden_calls;
      call.resolve(*text);
    }
    return true;
  }
  if (call.command() == "throw") throw std::runtime_error("the harness's handler threw");
  if (call.command() == "report") {
    Json results = std::holds_alternative<Json>(call.payload()) ? std::get<Json>(call.payload())
                                                                : Json();
    std::call_once(h.report_once, [&] { h.report.set_value(results); });
    call.resolve(nullptr);
    return true;
  }
  return false;
}

// --- driver helpers ----------------------------------------------------------------------------

// Runs `f` on the main thread and waits for its value.
template <class F>
auto on_main(Harness& h, F f) -> decltype(f()) {
  using R = decltype(f());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto posted = h.app->post_to_main_thread([promise, f]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  });
  if (!posted) give_up("post_to_main_thread failed: " + posted.error());
  if (future.wait_for(kPatience) != std::future_status::ready) give_up("the main thread did not answer");
  return future.get();
}

// Runs an async function body in the page (or in the bridge's own script world); its result as
// JSON (discarded when it failed).
Json in_page(Harness& h, std::string body, std::string* error = nullptr, bool in_bridge_world = false) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  on_main(h, [&h, promise, body, in_bridge_world] {
    host::linux_testing::evaluate_for_result(
        *h.app->find_window("widget"), body, [promise](std::string out) { promise->set_value(out); },
        in_bridge_world);
  });
  if (future.wait_for(kPatience * 2) != std::future_status::ready) give_up("the page did not answer");
  std::string out = future.get();
  Json value = Json::parse(out, nullptr, false);
  if (value.is_discarded() && error) *error = out;
  return value;
}

// Polls until `done` holds; the bound only keeps a broken run from hanging.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct XState {
  bool viewable = false;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

XState x_state(Display* x, ::Window id) {
  XState s;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, id, &attributes)) return s;
  ::Window child;
  XTranslateCoordinates(x, id, DefaultRootWindow(x), 0, 0, &s.x, &s.y, &child);
  s.viewable = attributes.map_state == IsViewable;
  s.width = static_cast<unsigned>(attributes.width);
  s.height = static_cast<unsigned>(attributes.height);
  return s;
}

std::string describe(const XState& s) {
  std::ostringstream o;
  o << (s.viewable ? "viewable" : "unmapped") << " at (" << s.x << ", " << s.y << ") size "
    << s.width << "x" << s.height;
  return o.str();
}

void keys(Display* x, std::initializer_list<std::pair<KeySym, bool>> steps) {
  for (auto [sym, down] : steps) XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down, CurrentTime);
  XSync(x, False);
}

void chord(Display* x, KeySym modifier, KeySym key) {
  keys(x, {{modifier, true}, {XK_Shift_L, true}, {key, true}, {key, false}, {XK_Shift_L, false},
           {modifier, false}});
}

// Waits for `count` shortcut events and takes them.
std::vector<ShortcutRecord> take_shortcuts(Harness& h, size_t count) {
  std::unique_lock lock(h.mutex);
  h.changed.wait_for(lock, 10s, [&] { return h.shortcuts.size() >= count; });
  std::vector<ShortcutRecord> taken;
  taken.swap(h.shortcuts);
  return taken;
}

std::string describe(const std::vector<ShortcutRecord>& events) {
  std::ostringstream o;
  o << "[";
  for (const auto& e : events)
    o << " {id 0x" << std::hex << e.event.id << std::dec
      << (e.event.state == host::ShortcutState::Pressed ? " pressed" : " released")
      << (e.had_app ? "" : " without app") << "}";
  o << " ]";
  return o.str();
}

bool press_and_release_of(const std::vector<ShortcutRecord>& events, const host::Shortcut& s) {
  return events.size() == 2 && events[0].shortcut == s && events[1].shortcut == s &&
         events[0].event.id == s.id && events[1].event.id == s.id &&
         events[0].event.state == host::ShortcutState::Pressed &&
         events[1].event.state == host::ShortcutState::Released && events[0].had_app &&
         events[1].had_app;
}

// --- the checks --------------------------------------------------------------------------------

void check_window_operations(Harness& h, Display* x, int scale) {
  host::Runtime& app = *h.app;
  host::Window& w = *on_main(h, [&] { return app.find_window("widget"); });
  const host::PhysicalSize size{320u * scale, 206u * scale};
  // Keeps the pointer off the window, where X would give it the keyboard focus without a WM.
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 1900, 1060);
  XSync(x, False);

  on_main(h, [&] {
    auto visible = w.is_visible();
    check(visible && !*visible, "the window is hidden at start");
    auto outer = w.outer_size();
    check(outer && *outer == size, "a hidden window measures 320x206 logical pixels, physical",
          outer ? differ(outer->width, size.width) + " / " + differ(outer->height, size.height)
                : outer.error());
    auto monitor = w.current_monitor();
    const bool full_screen = monitor && *monitor && (*monitor)->position == host::PhysicalPosition{0, 0} &&
                             (*monitor)->size == host::PhysicalSize{1920, 1080} &&
                             (*monitor)->scale_factor == scale && (*monitor)->work_area_size.width > 0;
    check(full_screen, "the hidden window's monitor is the whole X screen in physical pixels",
          monitor && *monitor ? differ((*monitor)->size.width, 1920) + ", scale " +
                                    std::to_string((*monitor)->scale_factor)
                              : "no monitor");
    check(w.set_position({100, 60}).has_value(), "a hidden window can be positioned");
    check(w.show().has_value() && w.is_visible().value_or(false),
          "show makes the window visible at once");
  });

  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  check(id != 0, "the window exists on the X server");
  XState s;
  bool placed = eventually([&] {
    s = x_state(x, id);
    return s.viewable && s.x == 100 && s.y == 60;
  });
  check(placed && s.width == size.width && s.height == size.height,
        "the shown window sits where it was put while hidden, in physical pixels", describe(s));
  on_main(h, [&] {
    auto focused = w.is_focused();
    check(focused && !*focused, "showing does not focus the window");
    auto outer = w.outer_size();
    check(outer && *outer == size, "a shown window measures the same");
    check(w.set_position({334, 222}).has_value(), "a shown window can be moved");
  });
  check(eventually([&] {
          s = x_state(x, id);
          return s.x == 334 && s.y == 222;
        }),
        "a shown window moves to the physical position", describe(s));

  on_main(h, [&] {
    check(w.hide().has_value() && !w.is_visible().value_or(true),
          "hide makes the window invisible at once");
  });
  check(eventually([&] { return !x_state(x, id).viewable; }), "the hidden window is unmapped");
  on_main(h, [&] { (void)w.show(); });
  check(eventually([&] {
          s = x_state(x, id);
          return s.viewable && s.x == 334 && s.y == 222;
        }),
        "shown again, the window is where it last was", describe(s));

  // A close request (as a window manager sends it) hides the window and keeps its page.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = id;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, id, False, NoEventMask, &close);
  XSync(x, False);
  check(eventually([&] { return !x_state(x, id).viewable; }), "a close request unmaps the window");
  on_main(h, [&] {
    check(app.find_window("widget") == &w && !w.is_visible().value_or(true),
          "a closed window is hidden, not gone");
  });

  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 640, 360);
  XSync(x, False);
  on_main(h, [&] {
    auto cursor = w.cursor_position();
    check(cursor && cursor->x == 640 && cursor->y == 360,
          "the pointer position is in physical pixels",
          cursor ? differ(cursor->x, 640) + ", " + differ(cursor->y, 360) : cursor.error());
    check(!app.find_window("nope"), "find_window knows only the windows there are");
  });
}

void check_tasks(Harness& h) {
  std::thread::id ran_on;
  on_main(h, [&] { ran_on = std::this_thread::get_id(); });
  check(ran_on == h.main_thread, "a task posted from another thread runs on the main thread");
  bool in_place = on_main(h, [&] {
    bool ran = false;
    auto posted = h.app->post_to_main_thread([&] { ran = true; });
    return posted.has_value() && ran;
  });
  check(in_place, "a task posted on the main thread runs in place");
  // A task that throws is reported, and the tasks after it still run.
  (void)h.app->post_to_main_thread([] { throw std::runtime_error("the harness's task threw"); });
  check(on_main(h, [] { return true; }), "a task that throws leaves the event loop running");
}

void check_shortcuts(Harness& h, Display* x) {
  host::ShortcutService& service = on_main(h, [&]() -> host::ShortcutService& {
    return h.app->shortcut_service();
  });
  const host::Shortcut primary =
      host::make_shortcut(host::modifiers::kControl | host::modifiers::kShift, host::keys::kSpace);
  const host::Shortcut secondary =
      host::make_shortcut(host::modifiers::kSuper | host::modifiers::kShift, host::keys::kSpace);
  const KeyCode space = XKeysymToKeycode(x, XK_space);

  // Another client holds the combination first.
  XGrabKey(x, space, ControlMask | ShiftMask, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  auto taken = on_main(h, [&] { return service.register_shortcut(primary); });
  check(!taken && taken.error() == "Unable to register hotkey: the key combination is already "
                                   "grabbed by another application",
        "a combination grabbed by another client cannot be registered",
        taken ? "it was registered" : taken.error());
  XUngrabKey(x, space, ControlMask | ShiftMask, DefaultRootWindow(x));
  XSync(x, False);

  auto registered = on_main(h, [&] {
    auto a = service.register_shortcut(primary);
    auto b = service.register_shortcut(secondary);
    return std::string(a ? "" : a.error()) + (b ? "" : b.error());
  });
  check(registered.empty(), "both shortcuts register once the combination is free", registered);

  chord(x, XK_Control_L, XK_space);
  auto events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "Control+Shift+Space reports a press and a release",
        describe(events));

  // Modifiers let go before the key: the release still counts.
  keys(x, {{XK_Control_L, true}, {XK_Shift_L, true}, {XK_space, true}, {XK_Shift_L, false},
           {XK_Control_L, false}, {XK_space, false}});
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "the release counts after the modifiers are up",
        describe(events));

  // A held key repeats its press; the handler hears one press.
  keys(x, {{XK_Control_L, true}, {XK_Shift_L, true}, {XK_space, true}, {XK_space, true},
           {XK_space, true}, {XK_space, false}, {XK_Shift_L, false}, {XK_Control_L, false}});
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "a repeated press is reported once", describe(events));

  // With Num Lock and Caps Lock on the grab still fires.
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask | Mod2Mask, LockMask | Mod2Mask);
  XSync(x, False);
  chord(x, XK_Control_L, XK_space);
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "the shortcut works with Caps Lock and Num Lock on",
        describe(events));
  XkbLockModifiers(x, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
  XSync(x, False);

  // Space alone and the Super variant: only the registered combinations arrive, in order.
  keys(x, {{XK_space, true}, {XK_space, false}});
  chord(x, XK_Super_L, XK_space);
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, secondary),
        "Super+Shift+Space is the second shortcut; Space alone is not grabbed", describe(events));

  auto unregistered = on_main(h, [&] { return service.unregister_shortcut(primary); });
  check(unregistered.has_value(), "a registered shortcut unregisters",
        unregistered ? "" : unregistered.error());
  chord(x, XK_Control_L, XK_space);
  chord(x, XK_Super_L, XK_space);
  events = take_shortcuts(h, 2);
  check(press_and_release_of(events, secondary), "an unregistered shortcut reports nothing",
        describe(events));
  auto again = on_main(h, [&] { return service.unregister_shortcut(primary); });
  check(!again, "unregistering twice fails");
  auto unknown = on_main(h, [&] {
    return service.register_shortcut(host::make_shortcut(host::modifiers::kControl, 0x7777));
  });
  check(!unknown, "a key outside the table cannot be registered");
}

void check_page_report(Harness& h) {
  auto report_future = h.report.get_future();
  if (report_future.wait_for(kPatience) != std::future_status::ready) {
    check(false, "the page reports through the bridge");
    return;
  }
  const Json r = report_future.get();
  const std::string origin = "vornell://localhost";
  check(r.value("apiAtDocumentStart", false), "the IPC object exists while the document is parsed");
  check(r.value("apiAtModuleTop", false), "the IPC object exists when the page's module runs");
  check(r.value("secure", false), "the page is a secure context", r.dump());
  check(r.value("origin", "") == origin, "the page's origin is the host's own", r.value("origin", ""));
  const Json want_echo = {{"ok", "héllo ✓ \"quoted\" \\ line\nbreak " + std::string(1, '\0') + " end"}};
  check(r.value("echo", Json()) == want_echo, "a string argument arrives and returns whole",
        r.value("echo", Json()).dump());
  const Json missing = {{"err", "invalid args `text` for command `echo`: command echo missing "
                                "required key text"},
                        {"type", "string"}};
  check(r.value("missing", Json()) == missing, "a missing argument rejects with the host's text",
        r.value("missing", Json()).dump());
  const Json unknown = {{"err", "Command nope not found"}, {"type", "string"}};
  check(r.value("unknown", Json()) == unknown, "an unknown command rejects as not found",
        r.value("unknown", Json()).dump());
  check(r.value("bytes", Json()) == unknown, "a bytes payload reaches the handler like any call",
        r.value("bytes", Json()).dump());
  const Json circular = {{"err", "invalid IPC message: the arguments of echo cannot be sent as JSON"},
                         {"type", "string"}};
  const Json thrown = {{"err", "the host failed while handling the call"}, {"type", "string"}};
  check(r.value("thrown", Json()) == thrown, "a handler that throws fails the call, not the process",
        r.value("thrown", Json()).dump());
  check(r.value("circular", Json()) == circular, "arguments that JSON cannot carry reject with a text",
        r.value("circular", Json()).dump());

  const Json index = r.value("index", Json());
  check(index.value("status", 0) == 200 && index.value("type", "") == "text/html" &&
            index.value("csp", Json()).is_null() && index.value("acao", "") == origin,
        "the page is served without a policy and with the origin allowed",
        index.dump() + r.value("fetchError", ""));
  const Json script = r.value("script", Json());
  check(script.value("type", "") == "text/javascript" && script.value("csp", Json()).is_null() &&
            script.value("acao", "") == origin,
        "a module is served as JavaScript, without a policy", script.dump());

  const Json stored = r.value("storedBefore", Json());
  if (env("HARNESS_RUN") == "2") {
    check(stored == "persisted by run 1", "local storage persists across runs", stored.dump());
  } else {
    check(stored.is_null(), "local storage starts empty", stored.dump());
  }
}

void check_page_side(Harness& h) {
  std::string error;
  Json v = in_page(h, "window.__evalMarker = 'unset'; return true;", &error);
  on_main(h, [&] {
    (void)h.app->find_window("widget")->eval("window.__evalMarker = 'evaluated'");
  });
  v = in_page(h, "return window.__evalMarker;", &error);
  check(v == "evaluated", "window_eval runs its script in the page", v.dump() + error);

  v = in_page(h, "return await Notification.requestPermission();", &error);
  check(v == "denied", "a permission other than the microphone is denied", v.dump() + error);

  // The view never leaves the application's own addresses, not even for a blank page.
  for (const char* address : {"http://127.0.0.1:9/elsewhere", "about:blank", "vornell://localhost",
                              "vornell://localhostx/index.html"})
    in_page(h, std::string("location.href = ") + Json(address).dump() + "; return null;");
  in_page(h, "const a = document.createElement('a'); a.href = 'https://example.invalid/'; "
             "document.body.append(a); a.click(); return null;");

  // The page's own script asked for new browsing contexts when it loaded, without a click (a
  // script run from here would count as the user's); check_browser_log sees that none opened.
  v = in_page(h, "return window.__scriptedOpens;", &error);
  check(v == Json::array({true, true, true, true, true}), "window.open makes no second view",
        v.dump() + error);
}

// A real click on the page that opens a web address hands it to the default browser.
void check_click_opens_browser(Harness& h, Display* x) {
  host::Runtime& app = *h.app;
  host::Window& w = *on_main(h, [&] { return app.find_window("widget"); });
  std::string error;
  Json v = in_page(h, R"JS(
    const b = document.createElement('button');
    b.id = 'opener';
    b.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9';
    b.onclick = () => { window.__opened = window.open('https://example.invalid/dashboard?from=harness', '_blank'); };
    document.body.append(b);
    return true;)JS", &error);
  on_main(h, [&] {
    (void)w.set_position({200, 200});
    (void)w.show();
  });
  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  XState s;
  eventually([&] {
    s = x_state(x, id);
    return s.viewable && s.x == 200 && s.y == 200;
  });
  XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, s.x + 40, s.y + 40);
  XSync(x, False);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  const std::string log = env("HARNESS_BROWSER_LOG");
  if (log.empty()) return;
  std::string opened;
  eventually([&] {
    std::ifstream in(log);
    std::getline(in, opened);
    return !opened.empty();
  });
  check(opened == "https://example.invalid/dashboard?from=harness",
        "a click that opens a web address opens it in the default browser", "opened: " + opened);
  on_main(h, [&] { (void)w.hide(); });
  in_page(h, "document.getElementById('opener').remove(); return null;");
}

// Run last, when every page action has long been handled: each address was opened once.
void check_browser_log() {
  const std::string log = env("HARNESS_BROWSER_LOG");
  if (log.empty()) return;
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  check(lines == 1, "the browser was asked exactly once, for the click only",
        std::to_string(lines) + " addresses");
}

// With a sound server (tests/e2e/env/with-desktop.sh): the page may record the microphone.
void drive_media(Harness& h) {
  auto loaded = h.loaded.get_future();
  check(loaded.wait_for(kPatience) == std::future_status::ready, "the page finishes loading");
  // WebKit holds capture requests back until the page is visible.
  on_main(h, [&] { (void)h.app->find_window("widget")->show(); });
  std::string error;
  const Json v = in_page(h,
                         "const s = await navigator.mediaDevices.getUserMedia({ audio: true });"
                         "const kinds = s.getTracks().map((t) => t.kind); s.getTracks().forEach((t) => t.stop());"
                         "return kinds;",
                         &error);
  check(v == Json::array({"audio"}), "the page's microphone request is granted", v.dump() + error);
  h.app->request_exit(failures == 0 ? 0 : 1);
}

void check_fuzz(Harness& h) {
  const int before = h.echo_calls;
  std::string error;
  // Straight at the message channel, which only the bridge's own script world can reach.
  static const std::string fuzz_source = page_file("fuzz.js");
  const Json result = in_page(
      h, fuzz_source + "\nreturn await fuzz(" + Json(h.key).dump() + ", 20240611);", &error,
      /*in_bridge_world=*/true);
  check(result.is_object() && result.value("failureCount", -1) == 0 && result.value("sent", 0) > 600,
        "every fuzzed message gets one of the bridge's replies", result.dump() + error);
  check(h.forbidden_calls == 0, "messages without the right key never reach the program",
        std::to_string(h.forbidden_calls) + " did");
  check(h.echo_calls > before, "fuzzed messages with the right key reach the program");
  check(h.foreign_window_calls == 0, "every call names the window of its page");

  // A call event straight from the page, past `invoke`, whose JSON is nested deeper than the
  // bridge world's stack: each is answered with a failure, none is left hanging.
  const Json deep = in_page(h, R"JS(
    const depth = 100000;
    const cases = {
      arrays: '['.repeat(depth) + ']'.repeat(depth),
      records: '{"a":'.repeat(depth) + '0' + '}'.repeat(depth),
    };
    const answers = {};
    for (const [name, nested] of Object.entries(cases)) {
      const id = 'deep-' + name;
      const answered = new Promise((resolve) => {
        window.addEventListener('vornell-bridge:reply', (event) => {
          if (event.detail.startsWith(id + '\n')) resolve(JSON.parse(event.detail.slice(id.length + 1)));
        });
      });
      const detail = id + '\n{"cmd":"echo","args":{"text":' + nested + '}}';
      window.dispatchEvent(new CustomEvent('vornell-bridge:call', { detail, cancelable: true }));
      answers[name] = await Promise.race([answered, new Promise((r) => setTimeout(() => r('no answer'), 5000))]);
    }
    return answers;
  )JS", &error);
  check(deep.is_object() && deep.size() == 2 &&
            std::all_of(deep.begin(), deep.end(),
                        [](const Json& a) { return a.is_object() && a.contains("err"); }),
        "a call nested too deep for the bridge is answered with a failure", deep.dump() + error);

  const Json alive = in_page(h, "return [await window.__VORNELL__.invoke('echo', { text: 'still here' }), "
                                "window.__marker, location.href];");
  check(alive == Json::array({"still here", "page alive", "vornell://localhost/index.html"}),
        "after all of it the page is the same page and the bridge still answers", alive.dump());
}

// The grant as a page meets it: allowed built-in operations reach their plugin, the others are
// refused with the exact text, and the page's shortcut functions work.
void check_grant(Harness& h, Display* x, int scale) {
  std::string error;
  const Json v = in_page(h, R"JS(
    const api = window.__VORNELL__;
    const outcome = async (cmd, args) => {
      try { return { ok: await api.invoke(cmd, args) }; } catch (e) { return { err: e }; }
    };
    const r = {};
    r.shown = await outcome('plugin:window|show');
    r.visible = await outcome('plugin:window|is_visible');
    r.focused = await outcome('plugin:window|is_focused');
    r.size = await outcome('plugin:window|outer_size');
    r.inner = await outcome('plugin:window|inner_size');
    r.monitor = await outcome('plugin:window|current_monitor');
    r.monitors = await outcome('plugin:window|available_monitors');
    r.moved = await outcome('plugin:window|set_position', { position: { x: 144, y: 96 } });
    r.badMove = await outcome('plugin:window|set_position', { position: { x: 'left', y: 0 } });
    r.hidden = await outcome('plugin:window|hide');
    r.visibleAfter = await outcome('plugin:window|is_visible');
    r.close = await outcome('plugin:window|close');
    r.setSize = await outcome('plugin:window|set_size', { size: { width: 1, height: 1 } });
    r.unregisterAll = await outcome('plugin:global-shortcut|unregister_all');
    r.upperCase = await outcome('plugin:window|Show');
    r.unimplemented = await outcome('plugin:app|version');
    r.register = await outcome('plugin:global-shortcut|register', { shortcut: 'Control+Shift+Space' });
    r.badShortcut = await outcome('plugin:global-shortcut|register', { shortcut: 'Control+Nope' });
    return r;)JS", &error);
  auto field = [&](const char* name) { return v.is_object() ? v.value(name, Json()) : Json(); };
  auto refused = [](const std::string& key) { return Json{{"err", "Command " + key + " not allowed by ACL"}}; };
  const Json ok_null = {{"ok", nullptr}};
  check(field("shown") == ok_null && field("visible") == Json{{"ok", true}} &&
            field("focused").value("ok", Json()).is_boolean() && field("hidden") == ok_null &&
            field("visibleAfter") == Json{{"ok", false}},
        "allowed window operations reach the window plugin", v.dump() + error);
  const Json size = {{"ok", {{"width", 320 * scale}, {"height", 206 * scale}}}};
  check(field("size") == size && field("inner") == size, "the window plugin measures in physical pixels",
        field("size").dump() + field("inner").dump());
  const Json monitor = field("monitor").value("ok", Json());
  check(monitor.is_object() && monitor.value("size", Json()) == Json{{"width", 1920}, {"height", 1080}} &&
            monitor.value("scaleFactor", 0.0) == scale && field("monitors").value("ok", Json()).size() == 1,
        "the window plugin reports the monitor", field("monitor").dump());
  check(field("moved") == ok_null, "set_position is allowed", field("moved").dump());
  check(field("badMove").value("err", "").starts_with("invalid args `position` for command "
                                                      "`plugin:window|set_position`: "),
        "a malformed position is refused with the argument reader's text", field("badMove").dump());
  check(field("close") == refused("plugin:window|close") &&
            field("setSize") == refused("plugin:window|set_size") &&
            field("unregisterAll") == refused("plugin:global-shortcut|unregister_all") &&
            field("upperCase") == refused("plugin:window|Show"),
        "operations outside the grant are refused with the exact text", v.dump());
  check(field("unimplemented") == Json{{"err", "Command plugin:app|version not found"}},
        "an allowed operation that the host lacks is not found", field("unimplemented").dump());
  check(field("badShortcut").value("err", "").starts_with("invalid shortcut `Control+Nope`"),
        "an unknown key is refused", field("badShortcut").dump());
  check(field("register") == ok_null, "the page registers a shortcut", field("register").dump());

  // The position set through the plugin is the X server's.
  host::Window& w = *on_main(h, [&] { return h.app->find_window("widget"); });
  on_main(h, [&] { (void)w.show(); });
  const ::Window id = on_main(h, [&] { return ::Window(host::linux_testing::x11_window_id(w)); });
  XState s;
  check(eventually([&] {
          s = x_state(x, id);
          return s.viewable && s.x == 144 && s.y == 96;
        }),
        "the window sits where the plugin put it", describe(s));
  on_main(h, [&] { (void)w.hide(); });

  const host::Shortcut primary =
      host::make_shortcut(host::modifiers::kControl | host::modifiers::kShift, host::keys::kSpace);
  chord(x, XK_Control_L, XK_space);
  auto events = take_shortcuts(h, 2);
  check(press_and_release_of(events, primary), "a shortcut that the page registered reaches the handler",
        describe(events));
  const Json un = in_page(h, "return [await window.__VORNELL__.globalShortcut.unregister('ctrl+shift+space'), "
                             "await window.__VORNELL__.globalShortcut.unregister('ctrl+shift+space').catch((e) => e)];");
  check(un.is_array() && un.size() == 2 && un[0].is_null() &&
            un[1] == "Unable to unregister hotkey: the shortcut is not registered",
        "the page's globalShortcut unregisters, and says so when there is nothing to unregister", un.dump());
}

// Neither a frame of another origin nor the page's own scripts can reach the channel or the key.
void check_bridge_isolation(Harness& h) {
  const int forbidden_before = h.forbidden_calls;
  std::string error;

  const Json frames = in_page(h, "const key = " + Json(h.key).dump() + ";" + R"JS(
    const reports = [];
    let allIn;
    const done = new Promise((resolve) => { allIn = resolve; });
    const listener = (event) => {
      if (event.data && event.data.frame) reports.push(event.data);
      if (reports.length === 2) allIn();
    };
    window.addEventListener('message', listener);
    const own = document.createElement('iframe');
    own.sandbox = 'allow-scripts';
    own.src = '/frame.html?name=own-address#' + encodeURIComponent(key);
    document.body.append(own);
    const srcdoc = document.createElement('iframe');
    srcdoc.sandbox = 'allow-scripts';
    srcdoc.srcdoc = '<script>window.__key = ' + JSON.stringify(key) + ';</' + 'script>' +
                    '<script src="vornell://localhost/frame.js"></' + 'script>';
    document.body.append(srcdoc);
    // Bounded, since a frame that the host keeps from loading never reports. One timer only: a
    // hidden page's timers are throttled.
    await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 3000))]);
    window.removeEventListener('message', listener);
    own.remove();
    srcdoc.remove();
    return reports;)JS", &error);
  bool own_address_ran = false;
  for (const Json& r : frames.is_array() ? frames : Json::array())
    own_address_ran = own_address_ran || (r.value("frame", "").find("own-address") != std::string::npos &&
                                           r.value("origin", "") == "null" && r.value("hasKey", false));
  check(own_address_ran, "a sandboxed frame at the application's own address ran, holding the key",
        frames.dump() + error);
  bool none = frames.is_array();
  for (const Json& r : frames.is_array() ? frames : Json::array())
    none = none && r.value("channel", true) == false && r.value("api", true) == false &&
           r.value("parentApi", "") != "reached" && r.value("parentEvent", "") != "dispatched";
  check(none, "a frame of another origin, given the key, reaches neither the channel nor the page's bridge",
        frames.dump());

  // The page's own scripts: the channel is not in their world, and traps on the built-in
  // prototypes see no key travel.
  const Json traps = in_page(h, R"JS(
    const seen = [];
    const note = (what, value) => { try { seen.push(what + ':' + JSON.stringify(value)); } catch { seen.push(what); } };
    const stringify = JSON.stringify;
    const removers = [];
    const trap = (name, descriptor) => {
      Object.defineProperty(Object.prototype, name, { configurable: true, ...descriptor });
      removers.push(() => delete Object.prototype[name]);
    };
    trap('toJSON', { value() { seen.push('toJSON:' + Object.keys(this).join(',') + '=' + Object.values(this).map(String).join(',')); return this; } });
    for (const name of ['args', 'key', 'cmd', 'bytes', 'detail', 'cancelable']) {
      trap(name, { set(value) { seen.push('set ' + name + ':' + String(value)); }, get() { return undefined; } });
    }
    const result = {};
    result.channel = typeof window.webkit?.messageHandlers?.vornell;
    try {
      result.echo = await window.__VORNELL__.invoke('echo', { text: 'through the traps' });
    } finally {
      for (const remove of removers) remove();
    }
    result.seen = seen;
    return result;)JS", &error);
  check(traps.value("channel", "") == "undefined", "the page's scripts cannot see the message channel",
        traps.dump() + error);
  check(traps.value("echo", "") == "through the traps", "calls still work with trapped prototypes",
        traps.dump() + error);
  check(traps.dump().find(h.key) == std::string::npos, "no trap on the page's prototypes sees the key",
        traps.dump());
  check(h.forbidden_calls == forbidden_before, "nothing from the frames reached the program",
        std::to_string(h.forbidden_calls - forbidden_before) + " calls did");
}

// The web process dies: the page comes back, once, with a working bridge.
void check_web_process_crash(Harness& h) {
  const int loads_before = h.loads;
  std::vector<pid_t> killed;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      const size_t open = line.find('(');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == getpid() && name.starts_with("WebKitWebProces")) {
        kill(pid, SIGKILL);
        killed.push_back(pid);
      }
    }
    closedir(proc);
  }
  check(!killed.empty(), "the web process is found and killed");
  check(eventually([&] { return h.loads > loads_before; }), "the page loads again");
  std::string error;
  const Json v = in_page(h, "return [await window.__VORNELL__.invoke('echo', { text: 'back again' }), "
                            "location.href];", &error);
  check(v == Json::array({"back again", "vornell://localhost/index.html"}),
        "after the crash the page is back with a working bridge", v.dump() + error);
}

void check_menu() {
  GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default()));
  std::vector<std::string> titles;
  std::string quit_action;
  for (int i = 0; bar && i < g_menu_model_get_n_items(bar); ++i) {
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    titles.push_back(label ? label : "");
    g_free(label);
  }
  // The application menu's last section holds Quit.
  if (GMenuModel* app_menu = bar ? g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU) : nullptr) {
    const int sections = g_menu_model_get_n_items(app_menu);
    if (GMenuModel* last = g_menu_model_get_item_link(app_menu, sections - 1, G_MENU_LINK_SECTION)) {
      gchar *label = nullptr, *action = nullptr;
      g_menu_model_get_item_attribute(last, 0, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      g_menu_model_get_item_attribute(last, 0, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      quit_action = std::string(label ? label : "") + " -> " + (action ? action : "");
      g_free(label);
      g_free(action);
      g_object_unref(last);
    }
    g_object_unref(app_menu);
  }
  const std::vector<std::string> want = {"Vornell", "File", "Edit", "View", "Window", "Help"};
  check(titles == want, "the default menu has the application, File, Edit, View, Window and Help menus");
  check(quit_action == "Quit Vornell -> app.quit", "the application menu ends with Quit", quit_action);
}

void drive(Harness& h) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) give_up("the driver cannot open the display");
  const std::string scale_text = env("GDK_SCALE");
  const int scale = scale_text.empty() ? 1 : std::atoi(scale_text.c_str());

  auto loaded = h.loaded.get_future();
  check(loaded.wait_for(kPatience) == std::future_status::ready, "the page finishes loading");
  check_tasks(h);
  check_window_operations(h, x, scale);
  check_shortcuts(h, x);
  check_page_report(h);
  check_page_side(h);
  check_grant(h, x, scale);
  check_bridge_isolation(h);
  check_fuzz(h);
  check_click_opens_browser(h, x);
  check_web_process_crash(h);
  check_browser_log();
  XCloseDisplay(x);

  const int code = failures == 0 ? 0 : 1;
  h.app->request_exit(code);  // from this thread: the request travels to the main thread
}

host::Outcome setup(Harness& h, const host::AppHandle& app) {
  std::cout << "setup hook ran" << std::endl;
  h.app = app;
  h.main_thread = std::this_thread::get_id();
  if (h.mode == "setup-fails") return host::fail("harness setup failure");
  if (h.mode == "exit-from-thread") {
    std::thread([app] { app->request_exit(7); }).detach();
    return {};
  }
  if (h.mode == "x-lost") {
    // The connection breaks under GDK, as when the X server goes away.
    shutdown(ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default())), SHUT_RDWR);
    return {};
  }
  if (h.mode == "menu-quit") {
    g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
    return {};
  }

  host::Window* window = app->find_window("widget");
  check(window != nullptr, "the window exists when the setup hook runs");
  if (!window) return host::fail("no window");
  check_menu();
  host::linux_testing::on_load_finished(*window, [&h] {
    ++h.loads;
    std::call_once(h.loaded_once, [&h] { h.loaded.set_value(); });
  });
  h.driver = std::thread([&h] {
    if (h.mode == "media") {
      drive_media(h);
    } else {
      drive(h);
    }
  });
  return {};
}

}  // namespace

int main() {
  Harness h;
  h.mode = env("HARNESS_MODE");

  auto services = host::system_start_services();
  auto random = services->random_bytes();
  if (!random) give_up("no random bytes: " + random.error());
  h.key = host::z85_encode(*random).value_or("");
  check(h.key.size() == 20, "the per-run key has 20 characters");

  auto builder = services->app_builder();
  builder->ipc_key(h.key)
      .plugin_global_shortcut([&h](const host::AppHandle& app, const host::Shortcut& s,
                                   const host::ShortcutEvent& e) {
        std::lock_guard lock(h.mutex);
        h.shortcuts.push_back({s, e, app != nullptr && app == h.app});
        h.changed.notify_all();
      })
      .invoke_handler([&h](const host::AppHandle& app, host::Invocation& call) {
        return on_invoke(h, app, call);
      })
      .setup([&h](const host::AppHandle& app) { return setup(h, app); })
      .default_menu(true);

  auto app = builder->build(harness_context(h.mode));
  if (!app) {
    std::cerr << "error while running the harness: " << app.error() << std::endl;
    return 2;
  }
  const int code = (*app)->run();
  std::cout << "run returned " << code << std::endl;
  if (h.driver.joinable()) h.driver.join();
  if (h.app) {
    auto late = h.app->post_to_main_thread([] {});
    check(!late, "a task posted after the loop has ended is refused");
  }
  h.app.reset();
  app->reset();
  return failures == 0 ? code : 1;
}

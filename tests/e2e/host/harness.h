// The host harness's shared support: reporting, the harness's own page and application context,
// the state that the host's callbacks share with the driver thread, the driver's helpers, and
// the checks that the modes run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/app.h"
#include "host/ipc_json.h"
#include "host/linux/x11.h"

namespace harness {

using host::Json;
using namespace std::chrono_literals;

inline constexpr auto kPatience = 30s;

// --- reporting ---------------------------------------------------------------------------------

extern std::atomic<int> failures;
// One line per check ("ok - …" / "not ok - …: detail").
void check(bool ok, std::string_view name, const std::string& detail = {});
[[noreturn]] void give_up(std::string_view why);
std::string env(const char* name);

template <class A, class B>
std::string differ(const A& got, const B& want) {
  std::ostringstream s;
  s << "got " << got << ", want " << want;
  return s.str();
}

// --- the page and the application ----------------------------------------------------------------

std::string page_file(const std::string& file);
// The program's widget window around the harness's own page, with the host's global scripts and
// the program's grant; in the mode duplicate-window the window comes twice.
host::AppContext harness_context(const std::string& mode);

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
Json in_page(Harness& h, std::string body, std::string* error = nullptr, bool in_bridge_world = false);

// Polls until `done` holds; the bound only keeps a broken run from hanging.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A window as the X server has it, through the driver's own connection.
struct XState {
  bool viewable = false;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};
XState x_state(Display* x, ::Window id);
std::string describe(const XState& s);

// Key presses (true) and releases through XTest.
void keys(Display* x, std::initializer_list<std::pair<KeySym, bool>> steps);
// modifier+Shift+key, pressed and released in order.
void chord(Display* x, KeySym modifier, KeySym key);
// Waits for `count` shortcut events and takes them.
std::vector<ShortcutRecord> take_shortcuts(Harness& h, size_t count);
std::string describe(const std::vector<ShortcutRecord>& events);
bool press_and_release_of(const std::vector<ShortcutRecord>& events, const host::Shortcut& s);

// --- the checks --------------------------------------------------------------------------------

// window_checks.cpp
void check_window_operations(Harness& h, Display* x, int scale);
void check_show_while_loading(Harness& h, Display* x);
void check_closed_window(Harness& h);
void check_tasks(Harness& h);
void check_shortcuts(Harness& h, Display* x);
void check_menu();
// page_checks.cpp
void check_page_report(Harness& h);
void check_page_side(Harness& h);
void check_grant(Harness& h, Display* x, int scale);
void check_bridge_isolation(Harness& h);
void check_fuzz(Harness& h);
void check_click_opens_browser(Harness& h, Display* x);
void check_web_process_crash(Harness& h);
void check_browser_log();

}  // namespace harness

// host_harness: the real GTK/WebKitGTK host around a page of its own, on a real X server. The
// setup hook starts a driver thread that checks the window operations against the X server
// through a connection of its own, drives the hotkeys with XTest, waits for the page's report
// (sent through the bridge itself), fuzzes the bridge, and ends the run with request_exit.
// One line per check ("ok - …" / "not ok - …"); the exit status is 0 only when all passed.
//
// HARNESS_MODE selects a start-up case instead of the full run:
//   setup-fails       a step of the setup hook fails
//   setup-fails-alone the setup hook fails on its own, with a message of its own
//   duplicate-window  two windows with one label: the first ready step fails
//   exit-from-thread  a thread of the program requests exit code 7
//   menu-quit         the default menu's Quit action ends the run
//   media             the page records the microphone (needs a sound server)
//   x-lost            the X connection breaks after the setup hook
// HARNESS_RUN=2 expects what run 1 stored in the page's local storage. HARNESS_BROWSER_LOG names
// the file into which the test's stand-in browser writes each address that it is asked to open.
#include <signal.h>
#include <sys/socket.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <iostream>
#include <stdexcept>

#include "harness.h"
#include "host/linux/testing.h"
#include "host/process.h"
#include "host/z85.h"

namespace {

using namespace harness;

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
    const host::Payload& payload = host::payload_of(call);
    Json results = std::holds_alternative<Json>(payload) ? std::get<Json>(payload) : Json();
    std::call_once(h.report_once, [&] { h.report.set_value(results); });
    call.resolve(nullptr);
    return true;
  }
  return false;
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
  check_show_while_loading(h, x);
  check_browser_log();
  check_closed_window(h);
  XCloseDisplay(x);

  const int code = failures == 0 ? 0 : 1;
  h.app->request_exit(code);  // from this thread: the request travels to the main thread
}

host::SetupOutcome setup(Harness& h, const host::AppHandle& app) {
  std::cout << "setup hook ran" << std::endl;
  h.app = app;
  h.main_thread = std::this_thread::get_id();
  if (h.mode == "setup-fails") return host::setup_step_failed("harness setup failure");
  if (h.mode == "setup-fails-alone") return host::setup_failed_on_its_own("harness fatal failure");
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
  if (!window) return host::setup_step_failed("no window");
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

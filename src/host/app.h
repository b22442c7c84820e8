// The running application as the program sees it, and the builder that makes it. One
// implementation per backend (src/host/linux); the unit tests drive the program against fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "geometry.h"
#include "ipc.h"
#include "result.h"
#include "services.h"
#include "shortcut.h"

namespace host {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
};

using Task = std::function<void()>;

class Runtime;

// An activated menu item, by its id; the handler gets the application handle (`AppHandle`).
struct MenuEvent {
  std::string id;
};
using TrayMenuHandler = std::function<void(const std::shared_ptr<Runtime>&, const MenuEvent&)>;

// Every operation is called on the main thread unless it says otherwise.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Event loop. Safe from any thread; runs the task in place when called on the main thread;
  // fails once the event loop has ended (the task is then released without running).
  virtual Status post_to_main_thread(Task task) = 0;
  // Asks the event loop to end; the process then exits with `code`.
  virtual void request_exit(int code) = 0;

  // Windows. Failures carry the backend's text; the program ignores most of them.
  virtual Window* find_window(std::string_view label) = 0;
  // Whether the window is on the screen now: mapped and viewable, so false once the window
  // manager has minimised it or hidden it for "show desktop", whatever was asked before.
  virtual Result<bool> window_is_visible(Window& window) = 0;
  // Shows the window above the others (a focused full-screen window too) without taking the
  // keyboard focus, on every show; a minimised window comes back.
  virtual Status window_show(Window& window) = 0;
  virtual Status window_hide(Window& window) = 0;
  virtual Result<bool> window_is_focused(Window& window) = 0;
  virtual Result<PhysicalSize> window_outer_size(Window& window) = 0;
  virtual Status window_set_position(Window& window, PhysicalPosition position) = 0;
  virtual Result<std::optional<Monitor>> window_current_monitor(Window& window) = 0;
  virtual Status window_eval(Window& window, std::string_view script) = 0;
  // Whether the window's page has finished loading and still has its web process (false while
  // a page that lost it is being loaded again).
  virtual Result<bool> window_page_loaded(Window& window) = 0;
  // Ends the window's web process and loads its page again at once in a new one. Whatever the
  // page held only in memory is gone, and with it whatever the web engine kept for the page and
  // no longer frees; what the page stored stays. Scripts given to `window_eval` from now on
  // reach the new page once its own scripts have run.
  virtual Status window_renew_page(Window& window) = 0;
  virtual Result<CursorPosition> global_cursor_position() = 0;

  // The application context the host was built from.
  virtual const AppContext& context() const = 0;

  // The global-shortcut plugin's service, installed while the application was built.
  virtual ShortcutService& shortcut_service() = 0;

  // --- summoning from anywhere ---------------------------------------------------------------
  // Whether the system lets a listen-only key listener see the keys of every application.
  virtual bool input_monitoring_granted() = 0;
  // Asks the system to offer that permission to the user; the answer is not reported.
  virtual void request_input_monitoring() = 0;
  // Builds the tray icon with its menu; the host keeps it until the process ends and calls
  // `handler` on the main thread with the id of every activated item.
  virtual Status tray_build(const TrayConfig& config, TrayMenuHandler handler) = 0;

  // The global key listener. Safe from any thread: listens on the calling thread, handing every
  // reported event to `callback` there, one at a time, and returns only when listening ends.
  // A failure's text is the short name of what could not be set up.
  virtual Status listen_keys(KeyListenerCallback callback) = 0;

  // Insertion: the clipboard, input sessions, and the wait between their steps (which blocks
  // the calling thread; any thread may wait).
  virtual Clipboard& clipboard() = 0;
  virtual Result<std::unique_ptr<InputSession>> input_session_new(const InputSettings& settings) = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
  // Safe from any thread: whether an input session of the program's own is open, or closed so
  // recently that its last key events may still be reaching the key listener.
  virtual bool input_session_active() = 0;

  // The system's credential store, holding the one item of the widget's API key. Main thread;
  // its answers come later, on the main thread.
  virtual CredentialStore& credential_store() = 0;
};

// The handle that handlers receive and that threads keep copies of; copies count atomically.
using AppHandle = std::shared_ptr<Runtime>;

using SetupHook = std::function<Status(const AppHandle&)>;
// The program's command handler: called on the main thread with the application and one call
// that is not the host's own; returns whether it took the call (and then has answered it).
using AppInvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
using ShortcutHandler =
    std::function<void(const AppHandle&, const Shortcut&, const ShortcutEvent&)>;

class App {
 public:
  virtual ~App() = default;
  // Runs the event loop on the calling (main) thread until an exit request; returns the exit
  // code: the requested one, or 101 after a failure at the ready event, reported on stderr.
  virtual int run() = 0;
};

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual AppBuilder& ipc_key(std::string key) = 0;
  // The global-shortcut plugin, created with no shortcuts and one handler for all of them.
  virtual AppBuilder& plugin_global_shortcut(ShortcutHandler handler) = 0;
  virtual AppBuilder& invoke_handler(AppInvokeHandler handler) = 0;
  virtual AppBuilder& setup(SetupHook hook) = 0;
  // Installs the host's default application menu (application, File, Edit, View, Window, Help).
  virtual AppBuilder& default_menu(bool on) = 0;
  virtual Result<std::unique_ptr<App>> build(AppContext context) = 0;
};

}  // namespace host

// The running application as the program sees it, and the builder that makes it. One
// implementation per backend (src/host/linux); the unit tests drive the program against fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_context.h"
#include "geometry.h"
#include "ipc.h"
#include "result.h"
#include "services.h"
#include "shortcut.h"
#include "window.h"

namespace host {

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
  virtual Outcome post_to_main_thread(Task task) = 0;
  // Asks the event loop to end; the process then exits with `code`. Safe from any thread.
  virtual void request_exit(int code) = 0;

  // The window with this label, or none; the runtime keeps its windows until the loop ends.
  virtual Window* find_window(std::string_view label) = 0;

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
  virtual Outcome tray_build(const TrayConfig& config, TrayMenuHandler handler) = 0;

  // The global key listener. Safe from any thread: listens on the calling thread, handing every
  // reported event to `callback` there, one at a time, and returns only when listening ends.
  // The key events of the program's own input sessions are not reported. A failure's text is
  // the short name of what could not be set up.
  virtual Outcome listen_keys(KeyListenerCallback callback) = 0;

  // Insertion: the clipboard, input sessions, and the wait between their steps (which blocks
  // the calling thread; any thread may wait).
  virtual Clipboard& clipboard() = 0;
  virtual Result<std::unique_ptr<InputSession>> input_session_new(const InputSettings& settings) = 0;
  virtual void sleep_ms(uint32_t ms) = 0;

  // The system's credential store, holding the one item of the widget's API key. Main thread;
  // its answers come later, on the main thread.
  virtual CredentialStore& credential_store() = 0;
};

// The handle that handlers receive and that threads keep copies of; copies count atomically.
using AppHandle = std::shared_ptr<Runtime>;

// How the setup hook fails. The error of one of its steps (a shortcut that cannot be registered,
// a tray that cannot be made) is reported inside the host's text for a failed setup hook; a
// fatal failure of the hook's own is reported with its own message alone.
struct SetupFailure {
  enum class Kind { Step, Own };
  Kind kind = Kind::Step;
  Error message;
};
using SetupOutcome = std::expected<void, SetupFailure>;

inline std::unexpected<SetupFailure> setup_step_failed(Error error) {
  return std::unexpected(SetupFailure{SetupFailure::Kind::Step, std::move(error)});
}
inline std::unexpected<SetupFailure> setup_failed_on_its_own(Error message) {
  return std::unexpected(SetupFailure{SetupFailure::Kind::Own, std::move(message)});
}

// The setup hook: called once on the main thread at the ready event, after the windows exist;
// a failure of either kind ends the run with `kStartFailure`.
using SetupHook = std::function<SetupOutcome(const AppHandle&)>;
// The program's command handler: called on the main thread with the application and one call
// that is not the host's own; returns whether it took the call (and then has answered it).
using AppInvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
// The global-shortcut plugin's handler: called on the main thread, from the event loop, for
// every press and release of a registered shortcut, one at a time.
using ShortcutHandler =
    std::function<void(const AppHandle&, const Shortcut&, const ShortcutEvent&)>;

// The exit code of a run that failed to start: before the event loop or at its ready event.
inline constexpr int kStartFailure = 101;

// The built application's event loop; destroying it tears the application down.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs the event loop on the main thread until an exit request; returns the exit code: the
  // requested one, or `kStartFailure` after a failure at the ready event, reported on stderr.
  virtual int run() = 0;
};

// Every setter is called on the thread that then calls `build`, before it.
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
  // Builds the runtime. The calling thread becomes the application's main thread: every
  // "main thread only" operation, the loop's `run` and the handlers above belong to it.
  virtual Result<std::unique_ptr<EventLoop>> build(AppContext context) = 0;
};

}  // namespace host

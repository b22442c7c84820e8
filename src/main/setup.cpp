/*
 * Runs the setup hook and handles the global shortcut. The overload that takes the thread starter
 * and error stream holds the logic, so those can be replaced. The one-argument overload binds the
 * real detached-thread start and standard error. The hook registers the two shortcuts, then starts
 * the key listener or asks for Input Monitoring, then builds the tray. A required step that fails
 * ends setup.
 */
#include "setup.h"

#include <iostream>

#include "host/diagnostics.h"
#include "host/thread.h"
#include "setup_steps.h"
#include "summon.h"
#include "tap.h"
#include "tray.h"

namespace vornell {

host::Outcome start_detached_thread(std::function<void()> body) {
  auto thread = host::start_thread(std::move(body));
  // The error is the system's text, passed through unchanged.
  if (!thread) return std::unexpected(thread.error());
  return {};  // the dropped handle detaches the thread
}

host::SetupOutcome setup_app(const host::AppHandle& app_handle, const DetachedStart& start_thread,
                            std::ostream& err) {
  host::Runtime& app = *app_handle;
  host::ShortcutService& shortcuts = app.shortcut_service();
  if (host::Outcome registered = shortcuts.register_shortcut(primary_shortcut); !registered)
    return host::setup_step_failed(registered.error());
  // Without it Control+Shift+Space, the Ctrl tap and the tray still summon.
  (void)shortcuts.register_shortcut(secondary_shortcut);

  // Asked once: permission granted later in this run takes effect at the next start.
  if (app.input_monitoring_granted()) {
    // The capture copies the handle, so the listener holds its own for the thread's whole life.
    if (host::Outcome started = start_thread([listener_handle = app_handle] {
          run_key_listener(listener_handle);
        });
        !started) {
      // Reported as e.g. "failed to spawn thread: <system text>", separate from the step failures.
      return host::setup_failed_on_its_own("failed to spawn thread: " + started.error());
    }
  } else {
    app.request_input_monitoring();
    host::report(err, input_monitoring_notice);
  }

  // The tray is built last, after the listener has started or the notice has been written.
  if (host::Outcome tray = setup_tray(app_handle); !tray) return host::setup_step_failed(tray.error());
  return {};
}

host::SetupOutcome setup_app(const host::AppHandle& app_handle) {
  return setup_app(app_handle, start_detached_thread, std::cerr);
}

void handle_shortcut(const host::AppHandle& app_handle, const host::Shortcut& shortcut,
                     const host::ShortcutEvent& event) {
  // Only presses act, so one press and release summons or finishes once.
  if (event.state == host::ShortcutState::Released) return;
  if (shortcut == primary_shortcut || shortcut == secondary_shortcut) summon_or_finish(app_handle);
}

}  // namespace vornell

/*
 * Runs the whole start sequence. A per-run IPC key is made from random bytes and Z85-encoded. The
 * app builder is given the shortcut handler, invoke handler and setup hook. The context is built
 * on a separate 8 MiB-stack thread, which is joined before its result is read. The app is then
 * built and its event loop run. Every failure is reported on the services' error stream and
 * returns kStartFailure.
 */
#include "start.h"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "commands.h"
#include "configuration.h"
#include "embedded.h"
#include "host/diagnostics.h"
#include "host/z85.h"
#include "setup.h"
#include "start_steps.h"

namespace vornell {

// 8 MiB, the size named in the spawn-failure message.
inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

int run_program(host::StartServices& services) {
  // The default builder calls build_app_context with its default version, kVersion.
  return run_program(services, [](const host::EmbeddedFiles& files) { return build_app_context(files); });
}

int run_program(host::StartServices& services, const ContextBuilder& build_context) {
  std::ostream& err = services.err();

  auto random = services.random_bytes();
  if (!random) {
    host::report(err, random.error());
    return host::kStartFailure;
  }
  std::optional<std::string> ipc_key = host::z85_encode(*random);

  std::unique_ptr<host::AppBuilder> builder = services.app_builder();
  builder->ipc_key(std::move(*ipc_key))
      .plugin_global_shortcut(handle_shortcut)
      .invoke_handler(handle_invoke)
      .setup(setup_app)
      .default_menu(true);

  // The context is built on a thread with a stack of its own size, away from the main thread.
  std::optional<host::Result<host::AppContext>> built;
  // The lambda writes built and err by reference; the join below must finish before built is read.
  auto thread = services.spawn_thread(kContextThreadStack, [&] {
    built = build_context(host::EmbeddedFiles{asset_table, script_hashes, {}});
    // The thread reports the context's own error; the main thread then adds kContextFailedNotice,
    // so a failed build writes two lines.
    if (!*built) host::report(err, "building the application context failed: " + built->error());
  });
  if (!thread) {
    host::report(err, "unable to create thread with 8MiB stack: " + thread.error());
    return host::kStartFailure;
  }
  if (auto joined = (*thread)->join(); !joined) {
    host::report(err, joined.error());
    return host::kStartFailure;
  }
  // A built with no value covers a thread that ended without assigning it.
  if (!built || !*built) {
    host::report(err, kContextFailedNotice);
    return host::kStartFailure;
  }

  auto app = builder->build(std::move(**built));
  if (!app) {
    host::report(err, "error while running Vornell: " + app.error());
    return host::kStartFailure;
  }
  // The exit status is whatever the event loop returns.
  return (*app)->run();
}

}  // namespace vornell

// Private to the backend: the termination signals.
#pragma once

#include <functional>

namespace host::linux_backend {

// SIGTERM, SIGINT and SIGHUP, taken on a thread of their own so that they are handled while the
// main thread is blocked in a command: the held keys are released there and then, and then
// `on_termination` runs on that thread. Installed once, before any other thread starts; until a
// handler is set (and after it is cleared) a signal ends the process as it would have without.
void install_termination_signals();
void set_termination_handler(std::function<void()> on_termination);

}  // namespace host::linux_backend

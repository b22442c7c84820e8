#pragma once

#include "host/process.h"

namespace vornell {

// The whole start sequence: per-run IPC key, the application's configuration, the context built
// on its own thread, then the event loop. Returns the process's exit status (101 after any
// start-up failure, reported on the services' error stream).
int run_program(host::StartServices& services);

}  // namespace vornell

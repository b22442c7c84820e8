#pragma once

#include "host/app.h"

namespace vornell {

// The body of the key-listener thread: listens for lone taps of a Control key for the life of
// the process and hands each one to the main thread. Runs on its own thread with its own copy
// of the application handle.
void run_key_listener(host::AppHandle app_handle);

}  // namespace vornell

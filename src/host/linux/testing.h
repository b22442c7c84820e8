// Test support for test executables only: the shipped program never calls these. They reach
// into a window of the GTK backend, so they work only on windows that its runtime made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/app.h"

namespace host::linux_testing {

// Runs `js` as the body of an async function in the window's page (so it may `await`), and
// calls `done` on the main thread with the returned value as JSON text ("null" for undefined)
// or, when the body throws or cannot run, with the error's text, which is never valid JSON.
// With `in_bridge_world` the body runs in the bridge's own script world instead of the page's,
// where the host's message channel is.
void evaluate_for_result(Window& window, std::string js,
                         std::function<void(std::string json_or_error)> done,
                         bool in_bridge_world = false);

// Calls `callback` on the main thread after every finished load of the window's page, and at
// once as well when a load has already finished.
void on_load_finished(Window& window, std::function<void()> callback);

// The X11 window id of the window's top level, for checks through an X connection of the
// test's own; 0 when the window is gone.
uint64_t x11_window_id(Window& window);

}  // namespace host::linux_testing

#pragma once

#include "host/app.h"

namespace vornell {

// The program's IPC commands, taken by their exact names. Returns whether the call was taken;
// a taken call has been answered (result or failure text) when this returns.
bool handle_invoke(const host::AppHandle& app_handle, host::Invocation& invocation);

}  // namespace vornell

// The seams of the setup hook that the unit tests replace.
#pragma once

#include <functional>
#include <iosfwd>

#include "host/app.h"

namespace vornell {

// Starts `body` on a detached thread with the default stack size; the error is the system's text.
using DetachedStart = std::function<host::Outcome(std::function<void()> body)>;

host::Outcome start_detached_thread(std::function<void()> body);

host::SetupOutcome setup_app(const host::AppHandle& app_handle, const DetachedStart& start_thread,
                            std::ostream& err);

}  // namespace vornell

// Private to the backend: the keyboard input synthesiser over XTest.
#pragma once

#include <memory>
#include <string>

#include "host/input_activity.h"
#include "host/result.h"
#include "host/services.h"

namespace host::linux_backend {

// A keyboard input session over XTest on a connection of its own to `display_name`, counted in
// `activity` from its opening until its close. Fails once input has ended.
Result<std::unique_ptr<InputSession>> open_xtest_session(const std::string& display_name,
                                                         const InputSettings& settings,
                                                         InputSessionActivity& activity);
// Releases at once every key that any open session holds and ends input for the rest of the
// run: open sessions send nothing more and no new one opens. Any thread.
void end_input_releasing_held_keys();

}  // namespace host::linux_backend

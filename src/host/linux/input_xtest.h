// Private to the backend: the keyboard input synthesiser over XTest.
#pragma once

#include <memory>
#include <string>

#include "host/result.h"
#include "host/services.h"
#include "host/synthetic_keys.h"

namespace host::linux_backend {

// A keyboard input session over XTest on a connection of its own to `display_name`, which
// writes down in `ledger` every key event it sends. The modifiers that the user holds when it
// starts sending are let go of for its keys and pressed again after them. Fails once input has
// ended.
Result<std::unique_ptr<InputSession>> open_xtest_session(const std::string& display_name,
                                                         const InputSettings& settings,
                                                         SyntheticKeyLedger& ledger);
// Releases at once every key that any open session holds and ends input for the rest of the
// run: open sessions send nothing more and no new one opens. Any thread.
void end_input_releasing_held_keys();

}  // namespace host::linux_backend

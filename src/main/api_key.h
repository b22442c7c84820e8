// The widget's API key, kept for the page in the system's credential store. The shell holds no
// copy between calls and never writes the key anywhere else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/result.h"
#include "host/services.h"

namespace vornell {

// Both answer through `done` once the store has answered (later, on the main thread).

// The kept key; an empty text when the store holds none. Fails with the store's text.
void get_api_key(host::CredentialStore& store, std::function<void(host::Result<std::string>)> done);

// Keeps `key` in place of any earlier one; an empty key removes the kept one (removing none is
// no failure). Fails with the store's text, and the store then holds what it held.
void set_api_key(host::CredentialStore& store, std::string_view key,
                 std::function<void(host::Outcome)> done);

}  // namespace vornell

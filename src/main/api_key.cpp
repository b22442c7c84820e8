/*
 * Maps the widget's API key onto the credential store's one item: an absent item reads as empty
 * text, and an empty key removes the item.
 */
#include "api_key.h"

#include <utility>

namespace vornell {

void get_api_key(host::CredentialStore& store, std::function<void(host::Result<std::string>)> done) {
  store.lookup([done = std::move(done)](host::Result<std::optional<std::string>> kept) {
    // Store failures pass on with their own text.
    if (!kept) return done(std::unexpected(std::move(kept.error())));
    done(kept->value_or(std::string()));
  });
}

void set_api_key(host::CredentialStore& store, std::string_view key,
                 std::function<void(host::Outcome)> done) {
  if (key.empty()) return store.remove(std::move(done));
  store.store(key, std::move(done));
}

}  // namespace vornell

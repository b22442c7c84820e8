#include "api_key.h"

namespace vornell {

host::Result<std::string> get_api_key(host::CredentialStore& store) {
  auto kept = store.lookup();
  if (!kept) return std::unexpected(std::move(kept.error()));
  return kept->value_or(std::string());
}

host::Status set_api_key(host::CredentialStore& store, std::string_view key) {
  return key.empty() ? store.remove() : store.store(key);
}

}  // namespace vornell

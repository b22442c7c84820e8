// Private to the backend: the credential store.
#pragma once

#include <memory>

#include "host/services.h"

namespace host::linux_backend {

// The credential store over the Secret Service (libsecret): one item of a fixed schema, service
// and account in the default collection.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace host::linux_backend

// Private to the backend: the embedded files served to the web views under the application's
// own scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "host/assets.h"

namespace host::linux_backend {

// Registers the application's scheme on `context` as secure and CORS-enabled, which makes the
// page a secure context with a real origin, and answers each request from `assets`. Main thread.
void register_app_scheme(WebKitWebContext* context, std::shared_ptr<const EmbeddedStore> assets);

}  // namespace host::linux_backend

// Private to the backend: the application builder over GtkApplication.
#pragma once

#include <iosfwd>
#include <memory>

#include "host/app.h"

namespace host::linux_backend {

// The GTK application builder; failures at the ready event are reported on `err`.
std::unique_ptr<AppBuilder> make_app_builder(std::ostream& err);

}  // namespace host::linux_backend

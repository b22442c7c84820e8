// Private to the backend: the owning handle of a GObject kept beyond one scope (a scope's own
// objects use g_autoptr). Needs GLib's object system alone.
#pragma once

#include <glib-object.h>

#include <memory>

namespace host::linux_backend {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace host::linux_backend

// Private to the backend: the owning handle of a GObject kept beyond one scope (a scope's own
// objects use g_autoptr), and the one way a C callback's user data is carried. Needs GLib's
// object system alone.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace host::linux_backend {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A C callback's user data: `box` moves a value onto the heap for the C side to carry (a value
// already owned on the heap goes as it is); it is freed once, either by the callback that ends
// its journey taking it back (`unbox`) or by the destroy notification given with it
// (`free_boxed`, `free_boxed_closure`). `boxed` reads it in the meantime.
template <class T>
gpointer box(T value) {
  return new T(std::move(value));
}
template <class T>
gpointer box(std::unique_ptr<T> value) {
  return value.release();
}
template <class T>
T& boxed(gpointer data) {
  return *static_cast<T*>(data);
}
template <class T>
std::unique_ptr<T> unbox(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}
template <class T>
void free_boxed(gpointer data) {  // a GDestroyNotify
  unbox<T>(data);
}
template <class T>
void free_boxed_closure(gpointer data, GClosure*) {  // a GClosureNotify
  unbox<T>(data);
}

}  // namespace host::linux_backend

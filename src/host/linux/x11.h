// Private to the backend: Xlib, and the owning handles of what it hands out. Only Xlib: a file
// that needs no toolkit includes this and nothing of GTK's.
#pragma once

#include <memory>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace host::linux_backend {

// An X connection of a backend's own, closed with its owner.
struct XDisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayClose>;

inline XDisplayPtr open_x_display(const std::string& name) {
  return XDisplayPtr(XOpenDisplay(name.c_str()));
}

// Memory that Xlib allocated for the caller.
struct XFreeDelete {
  void operator()(void* data) const { XFree(data); }
};
template <class T>
using XFreePtr = std::unique_ptr<T, XFreeDelete>;

}  // namespace host::linux_backend

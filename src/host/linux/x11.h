// Private to the backend: the X11 headers, tamed. Xlib defines `Status` as a macro, which would
// replace host::Status in every line after it; the macro goes, the Xlib functions keep their
// (already expanded) int results.
#pragma once

#include <memory>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#undef Status

namespace host::x11 {

// An X connection of a backend's own, closed with its owner.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

}  // namespace host::x11

// Private to the backend: X errors on GDK's own X connection, caught for a scope instead of
// ending the program. Main thread only, like every use of GDK's connection.
#pragma once

#include <gdk/gdkx.h>

#include <utility>

namespace host::linux_backend {

// Errors of the X calls made while it lives (a window that went away in between, a grab that
// another client holds) are caught. `result` waits for the server's answer to those calls and
// ends the trap with the first error's code; a trap that ends on its own drops what it caught
// without waiting.
class XErrorTrap {
 public:
  explicit XErrorTrap(GdkDisplay* display) : display_(display) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~XErrorTrap() {
    if (display_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // The code of the first error (0: none). Once only: the trap has ended.
  int result() {
    GdkDisplay* display = std::exchange(display_, nullptr);
    return display ? gdk_x11_display_error_trap_pop(display) : 0;
  }

 private:
  GdkDisplay* display_;
};

}  // namespace host::linux_backend

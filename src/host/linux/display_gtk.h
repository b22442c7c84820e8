// Private to the backend: GDK's display, which must be an X11 one.
#pragma once

#include <gdk/gdk.h>

#include <string>

#include "host/result.h"

namespace host::linux_backend {

// Initialises GTK on its X11 backend and returns its display. Xlib is made thread-aware first
// (the hotkeys, the key listener and the input synthesiser all speak X11, some from threads of
// their own), and from then on a lost X connection ends the process with one diagnostic line.
// Called once, on the thread that becomes the main thread.
Result<GdkDisplay*> open_gtk_display();

// The X display's name, for the backends' own connections to it.
std::string x_display_name(GdkDisplay* display);

}  // namespace host::linux_backend

// Input Monitoring on X11: there is no permission to ask for; a listen-only key listener works
// wherever the X server offers XInput 2, whose raw events it reads.
#include <memory>

#include "host/linux/gtk_host.h"
// After the host's headers, whose names Xlib's macros (Status, KeyPress…) would replace; this
// file uses no host type below.
#include <X11/extensions/XInput2.h>

namespace host::gtk {

bool xinput2_available(GdkDisplay* display) {
  // A connection of its own: asking GDK's connection for an older version than GDK already
  // negotiated there would be refused by the server.
  const char* name = display ? gdk_display_get_name(display) : nullptr;
  std::unique_ptr<Display, decltype(&XCloseDisplay)> x(XOpenDisplay(name), XCloseDisplay);
  if (!x) return false;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(x.get(), "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(x.get(), &major, &minor) == Success && major >= 2;
}

}  // namespace host::gtk

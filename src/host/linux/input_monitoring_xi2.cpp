// Input Monitoring on X11: the listener's XInput 2 is there or not.
#include <X11/extensions/XInput2.h>

#include "host/linux/keys_xi2.h"
#include "host/linux/x11.h"

namespace host::linux_backend {

bool xinput2_available(const std::string& display_name) {
  // A connection of its own: asking GDK's connection for an older version than GDK already
  // negotiated there would be refused by the server.
  XDisplayPtr x = open_x_display(display_name);
  if (!x) return false;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(x.get(), "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(x.get(), &major, &minor) == Success && major >= 2;
}

}  // namespace host::linux_backend

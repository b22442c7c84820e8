// Private to the backend: the global-shortcut plugin's service over X11 key grabs.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>

#include "host/shortcut.h"

namespace host::linux_backend {

// Key grabs on the root window of GDK's display, read back through GDK's event filter on the
// main thread.
class X11Shortcuts : public ShortcutService {
 public:
  // Releases every grab and stops reading events; registrations fail from then on. Called on
  // the main thread while the display is still open.
  virtual void close() = 0;
};
// Called on the main thread for every press and release of a registered shortcut.
using ShortcutDispatch = std::function<void(const Shortcut&, ShortcutState)>;
std::unique_ptr<X11Shortcuts> make_x11_shortcut_service(GdkDisplay* display,
                                                        ShortcutDispatch dispatch);

}  // namespace host::linux_backend

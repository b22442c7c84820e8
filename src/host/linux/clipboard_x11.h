// Private to the backend: the clipboard over the X selections.
#pragma once

#include <memory>
#include <string>

#include "host/services.h"

namespace host::linux_backend {

// The CLIPBOARD and PRIMARY selections, both holding the same text, over an X connection and a
// thread of its own, opened on first use.
class X11Clipboard : public Clipboard {
 public:
  // Hands the text to a clipboard manager where one runs, then stops serving. Main thread.
  virtual void close() = 0;
};
std::unique_ptr<X11Clipboard> make_x11_clipboard(std::string display_name);

}  // namespace host::linux_backend

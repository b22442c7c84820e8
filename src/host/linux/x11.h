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

// The data of a generic event (an extension's event, as XInput 2's), fetched for as long as the
// object lives.
class CookieData {
 public:
  CookieData(Display* display, XGenericEventCookie& cookie)
      : display_(display), cookie_(XGetEventData(display, &cookie) ? &cookie : nullptr) {}
  ~CookieData() {
    if (cookie_) XFreeEventData(display_, cookie_);
  }
  CookieData(const CookieData&) = delete;
  CookieData& operator=(const CookieData&) = delete;
  explicit operator bool() const { return cookie_ != nullptr; }

 private:
  Display* display_;
  XGenericEventCookie* cookie_;
};

}  // namespace host::linux_backend

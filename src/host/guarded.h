// The exception firewall of the backend's callbacks: an exception must not unwind into the C
// code (GLib, GDK, WebKit, Xlib) that called a callback, which would end the process.
#pragma once

#include <functional>

namespace host {

// Runs `body`; an exception that leaves it is reported in one diagnostic line naming `where`.
// Returns whether the body ran to its end. Any thread.
bool guarded(const char* where, const std::function<void()>& body) noexcept;

}  // namespace host

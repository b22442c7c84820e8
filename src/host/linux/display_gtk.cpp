// GDK's display on X11, and the end of the process when the connection to the X server is lost.
#include "host/linux/display_gtk.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "host/diagnostics.h"
#include "host/linux/x11.h"

namespace host::linux_backend {
namespace {

// GDK_BACKEND names the backends that GDK may try; without x11 (or "*") among them, GTK would
// fail with a report about a display that it never tried.
std::optional<std::string> x11_excluded_by_environment() {
  const char* backends = std::getenv("GDK_BACKEND");
  if (!backends || !*backends) return std::nullopt;
  std::string_view list = backends;
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    const std::string_view name = list.substr(0, comma);
    if (name == "x11" || name == "*") return std::nullopt;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return "failed to initialize GTK: GDK_BACKEND=" + std::string(backends) +
         " excludes the X11 backend, the only one that this program can use";
}

char lost_display_name[256] = "";

std::atomic_flag lost_display_reported = ATOMIC_FLAG_INIT;

int on_x_io_error(Display*) {
  // The connection is gone and Xlib ends the process after this returns: say so, in one line.
  // Each thread with a connection of its own may see the loss; the first says it and ends the
  // process, the others wait for that.
  if (lost_display_reported.test_and_set()) {
    for (;;) pause();
  }
  report(std::string("lost the connection to the X display ") + lost_display_name);
  std::_Exit(1);
}

void report_lost_x_connection(GdkDisplay* display) {
  const char* name = gdk_display_get_name(display);
  std::snprintf(lost_display_name, sizeof lost_display_name, "%s", name ? name : "");
  XSetIOErrorHandler(on_x_io_error);
}

}  // namespace

Result<GdkDisplay*> open_gtk_display() {
  XInitThreads();
  if (auto excluded = x11_excluded_by_environment()) return fail(*excluded);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = std::getenv("DISPLAY");
    return fail(std::string("failed to initialize GTK: cannot open display ") +
                (name && *name ? name : "(DISPLAY is not set)"));
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("the display is not an X11 display");
  report_lost_x_connection(display);
  return display;
}

std::string x_display_name(GdkDisplay* display) { return DisplayString(GDK_DISPLAY_XDISPLAY(display)); }

}  // namespace host::linux_backend

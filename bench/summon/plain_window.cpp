// plain_window: the comparison for the summon benchmark. A bare GTK window of the widget's size
// and hints, shown from a passive key grab of Control+Shift+Space on the root window, read through
// a GDK event filter, as Vornell's own grab is. "hide" on standard input hides it and answers
// "hidden"; "ready" is printed once the grab is in place.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

GtkWidget* window = nullptr;
KeyCode space = 0;

GdkFilterReturn on_key(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress || event->xkey.keycode != space) return GDK_FILTER_CONTINUE;
  gtk_widget_show(window);
  gdk_display_flush(gdk_display_get_default());
  return GDK_FILTER_REMOVE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (std::strncmp(line, "hide", 4) == 0) {
    gtk_widget_hide(window);
    gdk_display_flush(gdk_display_get_default());
    std::puts("hidden");
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "plain");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 206);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_widget_realize(window);

  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  ::Window root = DefaultRootWindow(x);
  space = XKeysymToKeycode(x, XK_space);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(x, space, ControlMask | ShiftMask | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  gdk_window_add_filter(gdk_get_default_root_window(), on_key, nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}

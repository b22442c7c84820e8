/*
 * Test helpers that reach into a GTK backend window: they run JavaScript in its page, register
 * page-load callbacks and report its X11 id. evaluate_for_result boxes `done` as the async call's
 * user data, and finished runs deliver inside guarded, which unboxes it and calls it once with
 * JSON or error text.
 */
#include "host/linux/testing.h"

#include <gdk/gdkx.h>

#include <memory>

#include "host/guarded.h"
#include "host/linux/gobject.h"
#include "host/linux/window_gtk.h"

namespace host::linux_testing {
namespace {

using Done = std::function<void(std::string)>;
using linux_backend::GtkHostWindow;

// An unchecked downcast, so only windows made by the GTK backend may be passed.
GtkHostWindow& own(Window& window) { return static_cast<GtkHostWindow&>(window); }

void deliver(GObject* source, GAsyncResult* result, gpointer data);

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  guarded("a test's script result", [&] { deliver(source, result, data); });
}

void deliver(GObject* source, GAsyncResult* result, gpointer data) {
  // Recovers the callback that evaluate_for_result boxed as the call's user data.
  auto done = linux_backend::unbox<Done>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = "JavaScript failed: ";
    text += error ? error->message : "unknown error";
    (*done)(std::move(text));
    return;
  }
  // Undefined has no JSON form and is reported as "null"; it also stays "null" when the conversion
  // yields nothing.
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (g_autofree gchar* text = jsc_value_to_json(value, 0)) json = text;
  }
  (*done)(std::move(json));
}

}  // namespace

void evaluate_for_result(Window& window, std::string js, std::function<void(std::string)> done,
                         bool in_bridge_world) {
  WebKitWebView* view = own(window).page().view();
  // A destroyed window's page has a null view, so `done` runs at once instead of from the async
  // path.
  if (!view) {
    done("JavaScript failed: the window has been closed");
    return;
  }
  const std::string world(kBridgeWorld);
  webkit_web_view_call_async_javascript_function(view, js.data(), static_cast<gssize>(js.size()),
                                                 nullptr,
                                                 in_bridge_world ? world.c_str() : nullptr,
                                                 nullptr, nullptr, finished,
                                                 linux_backend::box(std::move(done)));
}

void on_load_finished(Window& window, std::function<void()> callback) {
  own(window).page().on_load_finished(std::move(callback));
}

uint64_t x11_window_id(Window& window) {
  GtkWindow* gtk_window = own(window).gtk_window();
  // 0 both when the window is gone and when it has no GdkWindow yet.
  if (!gtk_window) return 0;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  return gdk_window ? gdk_x11_window_get_xid(gdk_window) : 0;
}

}  // namespace host::linux_testing

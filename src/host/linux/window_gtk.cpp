// The application's windows: a GtkWindow around one web view, and the window operations in the
// physical pixels of the X screen. GDK works in logical pixels: physical = logical x scale.
#include <cmath>

#include "host/linux/gtk_host.h"

namespace host::gtk {
namespace {

constexpr std::string_view kClosed = "the window has been closed";

int scale_of(GtkWidget* widget) {
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget))
    return std::max(1, gdk_window_get_scale_factor(gdk_window));
  return std::max(1, gtk_widget_get_scale_factor(widget));
}

// Position and size values from GDK are small logical numbers; scaling cannot overflow them.
PhysicalPosition physical(int x, int y, int scale) { return {x * scale, y * scale}; }
PhysicalSize physical_size(int width, int height, int scale) {
  return {static_cast<uint32_t>(std::max(0, width)) * static_cast<uint32_t>(scale),
          static_cast<uint32_t>(std::max(0, height)) * static_cast<uint32_t>(scale)};
}

void flush(GtkWidget* widget) { gdk_display_flush(gtk_widget_get_display(widget)); }

}  // namespace

void HostWindow::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  g_signal_connect(window_, "destroy", G_CALLBACK(destroyed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
}

void HostWindow::detach() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  view_ = nullptr;
  window_ = nullptr;
}

void HostWindow::destroyed(GtkWidget*, gpointer self) { static_cast<HostWindow*>(self)->detach(); }

void HostWindow::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<HostWindow*>(data);
  self->loaded_ = true;
  // A callback may add callbacks; those wait for the next load.
  auto callbacks = self->load_callbacks_;
  for (auto& callback : callbacks) callback();
}

void HostWindow::on_load_finished(std::function<void()> callback) {
  load_callbacks_.push_back(callback);
  if (loaded_) callback();
}

Status create_window(GtkApplication* app, HostWindow& host_window, const WindowConfig& config,
                     const Image& icon, WebKitWebView* view) {
  if (!view) return fail("the web view of window `" + host_window.label() + "` was not created");
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);

  const int width = static_cast<int>(std::lround(config.width));
  const int height = static_cast<int>(std::lround(config.height));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, config.resizable);
  // A window that the user cannot resize keeps exactly its configured size.
  if (!config.resizable) gtk_widget_set_size_request(widget, width, height);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_accept_focus(window, config.focusable);
  if (config.center && !config.position) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  if (icon.rgba && icon.width > 0 && icon.height > 0) {
    // The pixels are constant data that outlive the window; the pixbuf only borrows them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  if (config.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_application_add_window(app, window);
  // Closing only hides the window: its page lives as long as the process.
  g_signal_connect(widget, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  // Realized now, so that monitor and size queries answer while the window is still hidden.
  gtk_widget_realize(widget);
  host_window.attach(window, view);
  if (config.position) (void)window_set_position(host_window, *config.position);

  std::string_view path = config.url;
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string uri = std::string(kOriginPrefix) + std::string(path);
  webkit_web_view_load_uri(view, uri.c_str());

  if (config.visible) {
    if (config.focus) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(widget);
    }
  }
  return {};
}

void destroy_window(HostWindow& host_window) {
  GtkWindow* window = host_window.gtk_window();
  if (!window) return;
  host_window.detach();
  gtk_widget_destroy(GTK_WIDGET(window));
}

Result<bool> window_is_visible(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.gtk_window())));
}

Status window_show(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  // gtk_window_present would ask for the keyboard focus; showing alone does not.
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  gtk_widget_show(widget);
  flush(widget);
  return {};
}

Status window_hide(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  gtk_widget_hide(widget);
  // Callers may block the main thread right after hiding (the paste waits), so the unmap has
  // to reach the X server now rather than at the next loop iteration.
  flush(widget);
  return {};
}

Result<bool> window_is_focused(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWindow* window = w.gtk_window();
  return static_cast<bool>(gtk_window_is_active(window) || gtk_window_has_toplevel_focus(window));
}

Result<PhysicalSize> window_outer_size(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  const int scale = scale_of(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window && gtk_widget_get_mapped(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    return physical_size(frame.width, frame.height, scale);
  }
  int width = 0, height = 0;
  gtk_window_get_size(w.gtk_window(), &width, &height);
  return physical_size(width, height, scale);
}

Status window_set_position(HostWindow& w, PhysicalPosition position) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  const double scale = scale_of(widget);
  // Works on a hidden window too: GTK keeps the position and applies it when the window maps.
  gtk_window_move(w.gtk_window(), static_cast<int>(std::floor(position.x / scale)),
                  static_cast<int>(std::floor(position.y / scale)));
  return {};
}

Result<std::optional<Monitor>> window_current_monitor(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window);
  if (!monitor) return std::optional<Monitor>{};
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry, workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = physical(geometry.x, geometry.y, scale);
  m.size = physical_size(geometry.width, geometry.height, scale);
  m.scale_factor = scale;
  m.work_area_position = physical(workarea.x, workarea.y, scale);
  m.work_area_size = physical_size(workarea.width, workarea.height, scale);
  return std::optional<Monitor>(std::move(m));
}

Status window_eval(HostWindow& w, std::string_view script) {
  if (!w.view()) return fail(std::string(kClosed));
  webkit_web_view_evaluate_javascript(w.view(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<CursorPosition> global_cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("the display has no pointer");
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  GdkWindow* root = gdk_get_default_root_window();
  const double scale = root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
  return CursorPosition{x * scale, y * scale};
}

}  // namespace host::gtk

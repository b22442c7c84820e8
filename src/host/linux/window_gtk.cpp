// The application's windows. GDK works in logical pixels: physical = logical x scale.
#include "host/linux/window_gtk.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "host/linux/error_trap_gdk.h"
#include "host/linux/origin.h"
#include "host/linux/x11.h"

namespace host::linux_backend {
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

// The X side of a realized GTK window; null on another GDK backend or before realizing.
struct XSide {
  Display* display = nullptr;
  ::Window xid = 0;
  ::Window root = 0;
  explicit operator bool() const { return display != nullptr; }
};

XSide x_side(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return {};
  return {GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window),
          GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk_window)))};
}

XErrorTrap trap_of(GtkWidget* widget) { return XErrorTrap(gtk_widget_get_display(widget)); }

// Mapped and viewable as the X server has it at this moment: GTK's own flag only says that the
// window was asked to be shown, and stays set after the window manager minimised the window.
bool on_screen(GtkWidget* widget) {
  XSide x = x_side(widget);
  if (!x) return gtk_widget_get_mapped(widget);
  XErrorTrap trap = trap_of(widget);
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x.display, x.xid, &attributes) && attributes.map_state == IsViewable;
}

// Whether `window` is `x`'s window or a window inside it (GDK focuses a child of its toplevels).
bool inside(const XSide& x, ::Window window) {
  for (::Window at = window; at != None && at != PointerRoot;) {
    if (at == x.xid) return true;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, at, &root, &parent, &children, &count)) return false;
    XFreePtr<::Window> owned(children);
    if (at == root) return false;
    at = parent;
  }
  return false;
}

::Window focus_of(Display* display) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus;
}

// The viewable windows under the pointer, from the root down to the innermost one; empty when
// the pointer is on another screen.
std::vector<::Window> under_pointer(const XSide& x) {
  std::vector<::Window> path;
  for (::Window at = x.root; at != None;) {
    ::Window root = 0, child = None;
    int root_x = 0, root_y = 0, x_in = 0, y_in = 0;
    unsigned mask = 0;
    if (!XQueryPointer(x.display, at, &root, &child, &root_x, &root_y, &x_in, &y_in, &mask)) {
      path.clear();
      break;
    }
    path.push_back(at);
    at = child;
  }
  return path;
}

// Whether keys typed now would reach `x`'s window. The X server sends them to the focus window,
// unless the pointer is over a window inside it, which then gets them; a PointerRoot focus (no
// window manager) sends them to whatever is under the pointer.
bool receives_keys(const XSide& x) {
  const ::Window focus = focus_of(x.display);
  if (focus == None) return false;
  if (inside(x, focus)) return true;
  const std::vector<::Window> path = under_pointer(x);
  auto from = focus == PointerRoot ? path.begin() : std::find(path.begin(), path.end(), focus);
  return std::find(from, path.end(), x.xid) != path.end();
}

// While it lives, the pointer is grabbed if it was over `x`'s window, so that crossing events
// go to this program alone. A window unmapped under the pointer meanwhile hands the pointer to
// the window below it only when the grab ends, with a crossing of the "ungrab" kind, which the
// window managers whose focus follows the mouse (i3, openbox) do not take for the user's move.
// Otherwise they focus whatever lies below the widget, and the paste that follows, or the
// user's next keys, go there instead of to the application the user was typing in.
class PointerHold {
 public:
  PointerHold(GtkWidget* widget, const XSide& x) : trap_(trap_of(widget)), display_(x.display) {
    const std::vector<::Window> path = under_pointer(x);
    if (path.size() < 2 || path[1] != x.xid) return;
    held_ = XGrabPointer(display_, x.root, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                         CurrentTime) == GrabSuccess;
  }
  ~PointerHold() {
    if (held_) XUngrabPointer(display_, CurrentTime);
  }
  PointerHold(const PointerHold&) = delete;
  PointerHold& operator=(const PointerHold&) = delete;

 private:
  XErrorTrap trap_;
  Display* display_;
  bool held_ = false;
};

Monitor monitor_of(GdkMonitor* monitor) {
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
  return m;
}

}  // namespace

template <class Op>
auto GtkHostWindow::live(Op op) -> decltype(op(static_cast<GtkWidget*>(nullptr))) {
  if (!window_) return fail(std::string(kClosed));
  return op(GTK_WIDGET(window_));
}

Result<std::unique_ptr<GtkHostWindow>> GtkHostWindow::create(GtkApplication* app,
                                                            const WindowConfig& config,
                                                            const Image& icon, WebEnvironment& web,
                                                            WebEnvironment::ViewSetup setup) {
  std::unique_ptr<GtkHostWindow> host_window(new GtkHostWindow(config.label));
  WebKitWebView* view = web.create_view(host_window->page_, *host_window, std::move(setup));
  if (!view) return fail("the web view of window `" + config.label + "` was not created");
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
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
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

  gtk_widget_realize(widget);
  // Under openbox and metacity a focused full-screen window stacks above every "always on top"
  // window; only a window outside the window manager's stacking shows above it everywhere.
  // Such a window is never focused by the window manager either, which suits a window that
  // must not take the focus when shown.
  if (config.always_on_top && !config.focus) {
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget); gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
      gdk_window_set_override_redirect(gdk_window, TRUE);
      host_window->unmanaged_ = true;
      // Before WebKit's own handler, which stops the signal.
      g_signal_connect(view, "button-press-event", G_CALLBACK(take_focus_on_click), host_window.get());
    }
  }
  host_window->window_ = window;
  g_signal_connect(widget, "destroy", G_CALLBACK(destroyed), host_window.get());
  if (config.position) (void)host_window->set_position(*config.position);
  std::string_view path = config.url;
  if (path.starts_with('/')) path.remove_prefix(1);
  host_window->page_.attach(view, std::string(kOriginPrefix) + std::string(path));
  host_window->page_.on_load_finished([window = host_window.get()] { window->page_arrived(); });

  if (config.visible) {
    if (config.focus) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(widget);
    }
  }
  return host_window;
}

void GtkHostWindow::detach() {
  page_.detach();
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
}

void GtkHostWindow::destroyed(GtkWidget*, gpointer self) { static_cast<GtkHostWindow*>(self)->detach(); }

void GtkHostWindow::destroy() {
  GtkWindow* window = window_;
  if (!window) return;
  if (WebKitWebView* view = page_.view()) g_signal_handlers_disconnect_by_data(view, this);
  detach();
  gtk_widget_destroy(GTK_WIDGET(window));
}

// A window outside the window manager's care gets the keyboard focus only by taking it,
// remembering where the focus was.
void GtkHostWindow::take_focus(guint32 time) {
  GtkWidget* widget = GTK_WIDGET(window_);
  XSide x = x_side(widget);
  if (!x) return;
  XErrorTrap trap = trap_of(widget);
  const ::Window before = focus_of(x.display);
  if (inside(x, before)) return;
  // PointerRoot too (no window manager): the keys then follow the pointer again.
  focus_before_ = before;
  XSetInputFocus(x.display, x.xid, RevertToParent, time);
}

// A click into the window (the settings panel) takes the focus, so that the user can type
// there. The page still gets the click.
gboolean GtkHostWindow::take_focus_on_click(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkHostWindow*>(data);
  if (self->window_) self->take_focus(event->time);
  return FALSE;
}

// Before a window that took the focus on a click goes away, the focus goes back to where it
// was; otherwise it would fall to the root window and the next paste would reach nobody.
void GtkHostWindow::give_focus_back() {
  const ::Window before = focus_before_;
  focus_before_ = 0;
  GtkWidget* widget = GTK_WIDGET(window_);
  XSide x = x_side(widget);
  if (!x || before == None) return;
  XErrorTrap trap = trap_of(widget);
  if (inside(x, focus_of(x.display))) XSetInputFocus(x.display, before, RevertToPointerRoot, CurrentTime);
}

bool GtkHostWindow::shown_now(GtkWidget* widget) {
  return gtk_widget_get_visible(widget) && on_screen(widget);
}

Result<bool> GtkHostWindow::is_visible() {
  return live([this](GtkWidget* widget) -> Result<bool> {
    return waiting_ != Waiting::nothing || shown_now(widget);
  });
}

// A view that maps shows its page's last frame, or one that the web process draws for it at once;
// a page that is still loading (a new web process) has none, and the window would show blank for
// a tenth of a second and more until it has. So the window waits for the page.
bool GtkHostWindow::defer_while_loading(GtkWidget* widget, Waiting wanted) {
  if (page_.loaded() || shown_now(widget)) return false;
  if (waiting_ != Waiting::focus) waiting_ = wanted;
  return true;
}

void GtkHostWindow::page_arrived() {
  if (!window_) return;
  switch (std::exchange(waiting_, Waiting::nothing)) {
    case Waiting::nothing: return;
    case Waiting::show: (void)show(); return;
    case Waiting::focus: (void)set_focus(); return;
  }
}

Outcome GtkHostWindow::show() {
  return live([this](GtkWidget* widget) -> Outcome {
    if (defer_while_loading(widget, Waiting::show)) return {};
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // A window manager that sees the window's last user time (a click into it) later than the
    // focused window's focuses the window when it maps (xfwm4); no user time keeps the focus
    // where it is. gtk_window_present would ask for the focus outright.
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) gdk_x11_window_set_user_time(gdk_window, 0);
    if (gtk_widget_get_visible(widget) && !on_screen(widget)) {
      // Minimised or hidden by the window manager: GTK still counts the window as shown, so a
      // show alone would do nothing. Withdrawn and mapped again it comes back in its normal state.
      gtk_widget_hide(widget);
      gtk_window_deiconify(window_);
    }
    gtk_widget_show(widget);
    // Above whatever was stacked over it since it was last mapped.
    if (unmanaged_ && gdk_window) gdk_window_raise(gdk_window);
    flush(widget);
    return {};
  });
}

Outcome GtkHostWindow::hide() {
  return live([this](GtkWidget* widget) -> Outcome {
    waiting_ = Waiting::nothing;
    {
      // A window outside the window manager's care is unmapped at once, inside the hold; a
      // managed one goes when the window manager unmaps its frame, after the hold.
      std::optional<PointerHold> hold;
      if (unmanaged_) {
        give_focus_back();
        if (XSide x = x_side(widget)) hold.emplace(widget, x);
      }
      gtk_widget_hide(widget);
    }
    // Callers may block the main thread right after hiding (the paste waits), so the unmap has
    // to reach the X server now rather than at the next loop iteration.
    flush(widget);
    return {};
  });
}

Result<bool> GtkHostWindow::is_focused() {
  return live([this](GtkWidget* widget) -> Result<bool> {
    // The X server's answer is the current one; GTK learns of a focus change only when its loop
    // has read the event.
    if (XSide x = x_side(widget)) {
      XErrorTrap trap = trap_of(widget);
      return receives_keys(x);
    }
    return static_cast<bool>(gtk_window_is_active(window_) || gtk_window_has_toplevel_focus(window_));
  });
}

Outcome GtkHostWindow::set_focus() {
  return live([this](GtkWidget* widget) -> Outcome {
    if (defer_while_loading(widget, Waiting::focus)) return {};
    // The window manager does not focus a window outside its care when asked: shown, as a
    // present shows it, the window takes the focus itself.
    if (unmanaged_) {
      (void)show();
      take_focus(CurrentTime);
    } else {
      gtk_window_present(window_);
    }
    flush(widget);
    return {};
  });
}

Result<PhysicalPosition> GtkHostWindow::inner_position() {
  return live([](GtkWidget* widget) -> Result<PhysicalPosition> {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) return fail("the window is not realized");
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    return physical(x, y, scale_of(widget));
  });
}

Result<PhysicalPosition> GtkHostWindow::outer_position() {
  return live([](GtkWidget* widget) -> Result<PhysicalPosition> {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) return fail("the window is not realized");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    return physical(frame.x, frame.y, scale_of(widget));
  });
}

Result<PhysicalSize> GtkHostWindow::inner_size() {
  return live([this](GtkWidget* widget) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    return physical_size(width, height, scale_of(widget));
  });
}

Result<PhysicalSize> GtkHostWindow::outer_size() {
  return live([this](GtkWidget* widget) -> Result<PhysicalSize> {
    const int scale = scale_of(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window && gtk_widget_get_mapped(widget)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      return physical_size(frame.width, frame.height, scale);
    }
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    return physical_size(width, height, scale);
  });
}

Result<double> GtkHostWindow::scale_factor() {
  return live([](GtkWidget* widget) -> Result<double> { return static_cast<double>(scale_of(widget)); });
}

Outcome GtkHostWindow::set_position(PhysicalPosition position) {
  return live([this, position](GtkWidget* widget) -> Outcome {
    const double scale = scale_of(widget);
    // Works on a hidden window too: GTK keeps the position and applies it when the window maps.
    gtk_window_move(window_, static_cast<int>(std::floor(position.x / scale)),
                    static_cast<int>(std::floor(position.y / scale)));
    return {};
  });
}

Result<std::optional<Monitor>> GtkHostWindow::current_monitor() {
  return live([](GtkWidget* widget) -> Result<std::optional<Monitor>> {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) return std::optional<Monitor>{};
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window);
    if (!monitor) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(monitor));
  });
}

Outcome GtkHostWindow::eval(std::string_view script) {
  return live([this, script](GtkWidget*) -> Outcome {
    page_.run_script(std::string(script));
    return {};
  });
}

Result<bool> GtkHostWindow::page_loaded() {
  return live([this](GtkWidget*) -> Result<bool> { return page_.loaded(); });
}

Outcome GtkHostWindow::renew_page() {
  return live([this](GtkWidget*) -> Outcome {
    page_.renew_web_process();
    return {};
  });
}

Result<CursorPosition> GtkHostWindow::cursor_position() {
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

Result<std::optional<Monitor>> GtkHostWindow::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitor_of(monitor));
}

Result<std::vector<Monitor>> GtkHostWindow::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  std::vector<Monitor> all;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) all.push_back(monitor_of(monitor));
  return all;
}

}  // namespace host::linux_backend

// The application's windows: a GtkWindow around one web view, and the window operations in the
// physical pixels of the X screen. GDK works in logical pixels: physical = logical x scale.
#include <algorithm>
#include <cmath>

#include "host/linux/gtk_host.h"
#include "host/plugins.h"
// After the host's headers: it brings Xlib's `Status` macro, which x11.h then removes.
#include "host/linux/x11.h"

namespace host::gtk {
namespace {

constexpr std::string_view kClosed = "the window has been closed";

constexpr size_t kMostWaitingScripts = 16;
constexpr guint kFirstReloadDelayMs = 250;
constexpr guint kLongestReloadDelayMs = 30000;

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

struct XFreer {
  void operator()(void* data) const { XFree(data); }
};

// The X side of a realized GTK window; null on another GDK backend or before realizing.
struct XSide {
  Display* display = nullptr;
  ::Window xid = 0;
  explicit operator bool() const { return display != nullptr; }
};

XSide x_side(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return {};
  return {GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window)};
}

// Errors of the calls inside (a window that went away in between) are dropped, not fatal.
class ErrorTrap {
 public:
  explicit ErrorTrap(GtkWidget* widget) : display_(gtk_widget_get_display(widget)) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(display_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  GdkDisplay* display_;
};

// Mapped and viewable as the X server has it at this moment: GTK's own flag only says that the
// window was asked to be shown, and stays set after the window manager minimised the window.
bool on_screen(GtkWidget* widget) {
  XSide x = x_side(widget);
  if (!x) return gtk_widget_get_mapped(widget);
  ErrorTrap trap(widget);
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x.display, x.xid, &attributes) && attributes.map_state == IsViewable;
}

// Whether the keyboard focus is on `xid` or on a window inside it (GDK focuses a child of its
// toplevels).
bool holds_focus(const XSide& x) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display, &focus, &revert);
  for (::Window at = focus; at != None && at != PointerRoot;) {
    if (at == x.xid) return true;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, at, &root, &parent, &children, &count)) return false;
    std::unique_ptr<::Window, XFreer> owned(children);
    if (at == root) return false;
    at = parent;
  }
  return false;
}

// A window outside the window manager's care gets the keyboard focus only by taking it,
// remembering where the focus was.
void take_focus(HostWindow& w, guint32 time) {
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  XSide x = x_side(widget);
  if (!x) return;
  ErrorTrap trap(widget);
  if (holds_focus(x)) return;
  ::Window before = 0;
  int revert = 0;
  XGetInputFocus(x.display, &before, &revert);
  w.set_focus_before(before == PointerRoot ? 0 : before);
  XSetInputFocus(x.display, x.xid, RevertToParent, time);
}

// A click into the window (the settings panel) takes the focus, so that the user can type
// there. The page still gets the click.
gboolean take_focus_on_click(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<HostWindow*>(data);
  if (self->gtk_window()) take_focus(*self, event->time);
  return FALSE;
}

// Before a window that took the focus on a click goes away, the focus goes back to where it
// was; otherwise it would fall to the root window and the next paste would reach nobody.
void give_focus_back(HostWindow& w) {
  const ::Window before = w.focus_before();
  w.set_focus_before(0);
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  XSide x = x_side(widget);
  if (!x || before == 0) return;
  ErrorTrap trap(widget);
  if (holds_focus(x)) XSetInputFocus(x.display, before, RevertToPointerRoot, CurrentTime);
}

}  // namespace

void HostWindow::attach(GtkWindow* window, WebKitWebView* view, std::string content_uri) {
  window_ = window;
  view_ = view;
  content_uri_ = std::move(content_uri);
  g_signal_connect(window_, "destroy", G_CALLBACK(destroyed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed), this);
}

void HostWindow::detach() {
  if (reload_source_) g_source_remove(reload_source_);
  reload_source_ = 0;
  forget_scripts();
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  view_ = nullptr;
  window_ = nullptr;
}

void HostWindow::destroyed(GtkWidget*, gpointer self) { static_cast<HostWindow*>(self)->detach(); }

void HostWindow::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<HostWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // Scripts meant for the document being left go with it; those given while no document
    // was there (its web process had ended) are for the one now loading.
    if (self->committed_ || self->loaded_) self->forget_scripts();
    self->committed_ = false;
    self->loaded_ = false;
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_ = true;
    return;
  }
  // A load whose web process ended, or that failed, finishes too, without a page.
  if (event != WEBKIT_LOAD_FINISHED || !self->committed_) return;
  self->loaded_ = true;
  self->losses_ = 0;
  // A callback may add callbacks; those wait for the next load.
  auto callbacks = self->load_callbacks_;
  for (auto& callback : callbacks) guarded("a page-load callback", callback);
}

gboolean HostWindow::load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<HostWindow*>(data)->committed_ = false;
  return FALSE;
}

void HostWindow::forget_scripts() {
  script_request_.reset();
  script_context_.reset();
  scripts_.clear();
}

void HostWindow::take_script_request(WebKitScriptMessageReply* reply, JSCContext* context) {
  script_request_.reset(webkit_script_message_reply_ref(reply));
  script_context_.reset(JSC_CONTEXT(g_object_ref(context)));
  if (scripts_.empty()) return;
  std::string first = std::move(scripts_.front());
  scripts_.erase(scripts_.begin());
  run_script(std::move(first));
}

void HostWindow::run_script(std::string script) {
  if (!script_request_) {
    if (scripts_.size() == kMostWaitingScripts) scripts_.erase(scripts_.begin());
    scripts_.push_back(std::move(script));
    return;
  }
  auto reply = std::move(script_request_);
  auto context = std::move(script_context_);
  g_autoptr(GBytes) bytes = g_bytes_new(script.data(), script.size());
  g_autoptr(JSCValue) value = jsc_value_new_string_from_bytes(context.get(), bytes);
  webkit_script_message_reply_return_value(reply.get(), value);
}

Status HostWindow::renew_web_process() {
  if (!view_) return fail(std::string(kClosed));
  renewing_ = true;
  webkit_web_view_terminate_web_process(view_);
  return {};
}

void HostWindow::reload_soon() {
  forget_scripts();
  committed_ = false;
  loaded_ = false;
  // From the main loop rather than from inside the engine's own termination handling.
  if (reload_source_ == 0) reload_source_ = g_idle_add(reload_now, this);
}

void HostWindow::reload_later() {
  forget_scripts();
  committed_ = false;
  loaded_ = false;
  const unsigned doublings = std::min(losses_, 10u);
  ++losses_;
  const guint delay = std::min(kFirstReloadDelayMs << doublings, kLongestReloadDelayMs);
  // A loss while a reload waits is the same loss: the page is still to come.
  if (reload_source_ == 0) reload_source_ = g_timeout_add(delay, reload_now, this);
}

gboolean HostWindow::reload_now(gpointer data) {
  auto* self = static_cast<HostWindow*>(data);
  self->reload_source_ = 0;
  if (self->view_)
    guarded("reloading a page", [self] { webkit_web_view_load_uri(self->view_, self->content_uri_.c_str()); });
  return G_SOURCE_REMOVE;
}

void HostWindow::on_load_finished(std::function<void()> callback) {
  load_callbacks_.push_back(callback);
  if (page_loaded()) callback();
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
  // Under openbox and metacity a focused full-screen window stacks above every "always on top"
  // window; only a window outside the window manager's stacking shows above it everywhere.
  // Such a window is never focused by the window manager either, which suits a window that
  // must not take the focus when shown.
  if (config.always_on_top && !config.focus) {
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget); gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
      gdk_window_set_override_redirect(gdk_window, TRUE);
      host_window.set_unmanaged(true);
      // Before WebKit's own handler, which stops the signal.
      g_signal_connect(view, "button-press-event", G_CALLBACK(take_focus_on_click), &host_window);
    }
  }
  std::string_view path = config.url;
  if (path.starts_with('/')) path.remove_prefix(1);
  host_window.attach(window, view, std::string(kOriginPrefix) + std::string(path));
  if (config.position) (void)window_set_position(host_window, *config.position);
  webkit_web_view_load_uri(view, host_window.content_uri().c_str());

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
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  return gtk_widget_get_visible(widget) && on_screen(widget);
}

Status window_show(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // A window manager that sees the window's last user time (a click into it) later than the
  // focused window's focuses the window when it maps (xfwm4); no user time keeps the focus where
  // it is. gtk_window_present would ask for the focus outright.
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) gdk_x11_window_set_user_time(gdk_window, 0);
  if (gtk_widget_get_visible(widget) && !on_screen(widget)) {
    // Minimised or hidden by the window manager: GTK still counts the window as shown, so a show
    // alone would do nothing. Withdrawn and mapped again it comes back in its normal state.
    gtk_widget_hide(widget);
    gtk_window_deiconify(w.gtk_window());
  }
  gtk_widget_show(widget);
  // Above whatever was stacked over it since it was last mapped.
  if (w.unmanaged() && gdk_window) gdk_window_raise(gdk_window);
  flush(widget);
  return {};
}

Status window_hide(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  if (w.unmanaged()) give_focus_back(w);
  gtk_widget_hide(widget);
  // Callers may block the main thread right after hiding (the paste waits), so the unmap has
  // to reach the X server now rather than at the next loop iteration.
  flush(widget);
  return {};
}

Result<bool> window_is_focused(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWindow* window = w.gtk_window();
  // The X server's answer is the current one; GTK learns of a focus change only when its loop
  // has read the event.
  if (XSide x = x_side(GTK_WIDGET(window))) {
    ErrorTrap trap(GTK_WIDGET(window));
    return holds_focus(x);
  }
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

namespace {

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

Result<std::optional<Monitor>> window_current_monitor(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window);
  if (!monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitor_of(monitor));
}

Status window_eval(HostWindow& w, std::string_view script) {
  if (!w.view()) return fail(std::string(kClosed));
  w.run_script(std::string(script));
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

// --- the window plugin's further operations ----------------------------------------------------

namespace {

Result<PhysicalPosition> inner_position(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return fail("the window is not realized");
  int x = 0, y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  return physical(x, y, scale_of(widget));
}

Result<PhysicalPosition> outer_position(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  GtkWidget* widget = GTK_WIDGET(w.gtk_window());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return fail("the window is not realized");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  return physical(frame.x, frame.y, scale_of(widget));
}

Result<PhysicalSize> inner_size(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  int width = 0, height = 0;
  gtk_window_get_size(w.gtk_window(), &width, &height);
  return physical_size(width, height, scale_of(GTK_WIDGET(w.gtk_window())));
}

Status set_focus(HostWindow& w) {
  if (!w.gtk_window()) return fail(std::string(kClosed));
  // The window manager does not focus a window outside its care when asked: shown, as a
  // present shows it, the window takes the focus itself.
  if (w.unmanaged()) {
    (void)window_show(w);
    take_focus(w, CurrentTime);
    flush(GTK_WIDGET(w.gtk_window()));
    return {};
  }
  gtk_window_present(w.gtk_window());
  flush(GTK_WIDGET(w.gtk_window()));
  return {};
}

Result<std::vector<Monitor>> available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  std::vector<Monitor> all;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) all.push_back(monitor_of(monitor));
  return all;
}

Result<std::optional<Monitor>> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitor_of(monitor));
}

class GtkWindowOperations final : public WindowOperations {
 public:
  Result<bool> is_visible(Window& w) override { return window_is_visible(own(w)); }
  Result<bool> is_focused(Window& w) override { return window_is_focused(own(w)); }
  Result<PhysicalPosition> inner_position(Window& w) override { return gtk::inner_position(own(w)); }
  Result<PhysicalPosition> outer_position(Window& w) override { return gtk::outer_position(own(w)); }
  Result<PhysicalSize> inner_size(Window& w) override { return gtk::inner_size(own(w)); }
  Result<PhysicalSize> outer_size(Window& w) override { return window_outer_size(own(w)); }
  Result<double> scale_factor(Window& w) override {
    if (!own(w).gtk_window()) return fail(std::string(kClosed));
    return static_cast<double>(scale_of(GTK_WIDGET(own(w).gtk_window())));
  }
  Result<std::optional<Monitor>> current_monitor(Window& w) override {
    return window_current_monitor(own(w));
  }
  Result<std::optional<Monitor>> primary_monitor() override { return gtk::primary_monitor(); }
  Result<std::vector<Monitor>> available_monitors() override { return gtk::available_monitors(); }
  Result<CursorPosition> cursor_position() override { return global_cursor_position(); }
  Status show(Window& w) override { return window_show(own(w)); }
  Status hide(Window& w) override { return window_hide(own(w)); }
  Status set_focus(Window& w) override { return gtk::set_focus(own(w)); }
  Status set_position(Window& w, PhysicalPosition p) override {
    return window_set_position(own(w), p);
  }

 private:
  // Every window a page calls from was made by this backend.
  static HostWindow& own(Window& w) { return static_cast<HostWindow&>(w); }
};

}  // namespace

WindowOperations& window_operations() {
  static GtkWindowOperations operations;
  return operations;
}

}  // namespace host::gtk

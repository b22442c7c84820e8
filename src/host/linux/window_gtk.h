// Private to the backend: the application's windows over GTK, each a GtkWindow around the web
// view of its page, with every window operation in the physical pixels of the X screen.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_context.h"
#include "host/linux/webview_gtk.h"
#include "host/window.h"

namespace host::linux_backend {

// Main thread only. The runtime destroys the native window at its teardown, on the main thread
// (the object itself touches no GTK when it goes: the runtime's last handle may go on another
// thread at process exit); GTK may destroy it earlier. Every operation on the window then fails
// with "the window has been closed".
class GtkHostWindow final : public Window {
 public:
  // The window of `config`, realized (so that monitor and size queries answer while it is still
  // hidden) and loading its page, around a new view of `web`.
  static Result<std::unique_ptr<GtkHostWindow>> create(GtkApplication* app, const WindowConfig& config,
                                                      const Image& icon, WebEnvironment& web,
                                                      WebEnvironment::ViewSetup setup);
  GtkHostWindow(const GtkHostWindow&) = delete;
  GtkHostWindow& operator=(const GtkHostWindow&) = delete;

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override;
  Outcome show() override;
  Outcome hide() override;
  Result<bool> is_focused() override;
  Outcome set_focus() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<double> scale_factor() override;
  Outcome set_position(PhysicalPosition position) override;
  Result<std::optional<Monitor>> current_monitor() override;
  Outcome eval(std::string_view script) override;
  Result<bool> page_loaded() override;
  Outcome renew_page() override;
  Result<CursorPosition> cursor_position() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  // Null once the window has been destroyed.
  GtkWindow* gtk_window() const { return window_; }
  PageView& page() { return page_; }
  // Destroys the native window now; later operations fail.
  void destroy();

 private:
  explicit GtkHostWindow(std::string label) : label_(std::move(label)), page_(label_) {}

  // What the window does once its page has loaded, asked for while the page was not there.
  enum class Waiting { nothing, show, focus };

  // The one place that tells a closed window: runs `op` on the live window's widget.
  template <class Op>
  auto live(Op op) -> decltype(op(static_cast<GtkWidget*>(nullptr)));

  // Mapped and viewable, as shown at this moment.
  static bool shown_now(GtkWidget* widget);
  // Whether a show (or a focus request) has to wait for the page; it then waits.
  bool defer_while_loading(GtkWidget* widget, Waiting wanted);
  // The page has loaded: what waited for it happens now.
  void page_arrived();
  void take_focus(guint32 time);
  void give_focus_back();
  static gboolean take_focus_on_click(GtkWidget*, GdkEventButton* event, gpointer self);
  static void destroyed(GtkWidget*, gpointer self);
  void detach();

  std::string label_;
  PageView page_;
  GtkWindow* window_ = nullptr;
  // A window kept outside the window manager's stacking (override-redirect), so that it shows
  // above a focused full-screen window too; the window manager then never gives it the focus,
  // so the window takes the focus itself when clicked and hands it back when it hides.
  bool unmanaged_ = false;
  // Asked for while the page was loading; a hide takes it back.
  Waiting waiting_ = Waiting::nothing;
  // The X window that had the focus when this window took it on a click, PointerRoot included
  // (0: none to give back).
  unsigned long focus_before_ = 0;
};

}  // namespace host::linux_backend

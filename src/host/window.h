// A window of the application and every operation on it, in the physical pixels of the desktop
// (geometry.h). The backend's runtime makes the windows and hands them out by label
// (`Runtime::find_window`) and with every call of a window's page (`Invocation::window`); the
// program's commands and the window plugin use the same operations. The unit tests use a fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.h"
#include "result.h"

namespace host {

// Main thread only. Once the window's native side has been destroyed every operation on the
// window fails with one text; the display-wide queries at the end still answer. Failures carry
// the backend's text; the program ignores most of them.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Whether the window is on the screen now: mapped and viewable, so false once the window
  // manager has minimised it or hidden it for "show desktop", whatever was asked before. A
  // window shown while its page is loading counts as shown from the show on, though it reaches
  // the screen only with its page (see `show`).
  virtual Result<bool> is_visible() = 0;
  // Shows the window above the others (a focused full-screen window too) without taking the
  // keyboard focus, on every show; a minimised window comes back. While the window's page is
  // loading (at start-up, after a lost web process, during `renew_page`) a hidden window stays
  // off the screen until the page has loaded, so that nobody sees it blank; scripts given to
  // `eval` meanwhile still reach the page. A `hide` before then cancels the show.
  virtual Outcome show() = 0;
  // The keyboard focus stays with the application that had it before the window was shown or
  // clicked, whatever lies under the pointer once the window has gone; never another one's.
  virtual Outcome hide() = 0;
  // Whether keys typed now would reach the window: it has the keyboard focus, or the focus
  // follows the pointer (no window manager) and the pointer is over it.
  virtual Result<bool> is_focused() = 0;
  // Shows the window and gives it the keyboard focus; like `show`, once the page has loaded.
  virtual Outcome set_focus() = 0;

  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<double> scale_factor() = 0;
  // Moves the window's outer top-left corner there, also while the window is hidden.
  virtual Outcome set_position(PhysicalPosition position) = 0;
  // The monitor the window is on (none when it is on no monitor), also while it is hidden.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;

  // Hands the script to the page to run; its own outcome is not reported back.
  virtual Outcome eval(std::string_view script) = 0;
  // Whether the window's page has finished loading and still has its web process (false while
  // a page that lost it is being loaded again).
  virtual Result<bool> page_loaded() = 0;
  // Ends the window's web process and loads its page again at once in a new one. Whatever the
  // page held only in memory is gone, and with it whatever the web engine kept for the page and
  // no longer frees; what the page stored stays. Scripts given to `eval` from now on reach the
  // new page once its own scripts have run.
  virtual Outcome renew_page() = 0;

  // Display-wide, the same for every window.
  virtual Result<CursorPosition> cursor_position() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
};

}  // namespace host

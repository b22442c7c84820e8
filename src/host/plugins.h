// The host's built-in operations that a page reaches under "plugin:NAME|COMMAND" keys, once the
// permission grant has let the call through: the window plugin's operations on the page's own
// window and the global-shortcut plugin's register and unregister.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app.h"
#include "geometry.h"
#include "ipc.h"
#include "result.h"
#include "shortcut.h"

namespace host {

// What the window plugin needs of the backend, in physical pixels. Main thread only.
class WindowOperations {
 public:
  virtual ~WindowOperations() = default;
  virtual Result<bool> is_visible(Window& window) = 0;
  virtual Result<bool> is_focused(Window& window) = 0;
  virtual Result<PhysicalPosition> inner_position(Window& window) = 0;
  virtual Result<PhysicalPosition> outer_position(Window& window) = 0;
  virtual Result<PhysicalSize> inner_size(Window& window) = 0;
  virtual Result<PhysicalSize> outer_size(Window& window) = 0;
  virtual Result<double> scale_factor(Window& window) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(Window& window) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<CursorPosition> cursor_position() = 0;
  virtual Status show(Window& window) = 0;
  virtual Status hide(Window& window) = 0;
  virtual Status set_focus(Window& window) = 0;
  virtual Status set_position(Window& window, PhysicalPosition position) = 0;
};

// Runs one built-in operation for the page of `call.window()` and answers it. Returns false for
// a key that the host does not implement, which the bridge answers as not found.
bool handle_builtin(WindowOperations& windows, ShortcutService& shortcuts, Invocation& call);

// A shortcut as pages write it: modifiers and one key joined by "+", case-insensitive, e.g.
// "Control+Shift+Space" or "CommandOrControl+Shift+Space".
Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace host

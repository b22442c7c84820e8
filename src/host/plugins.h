// The host's built-in operations that a page reaches under "plugin:NAME|COMMAND" keys, once the
// permission grant has let the call through: the window plugin's operations on the page's own
// window, the global-shortcut plugin's register and unregister, and the event plugin's listen
// and unlisten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc.h"
#include "result.h"
#include "shortcut.h"

namespace host {

// The event plugin's listeners: a page listens for an event by name and stops by the id that
// listening gave. The host emits no event of its own through the plugin (summon and finish are
// plain window events), so a listener is kept until the page removes it. Main thread only.
class EventListeners {
 public:
  // The new listener's id: 1, then counting up.
  uint64_t listen(std::string event, uint64_t handler);
  // Removes the listener with this id under this event name; an unknown one counts as removed.
  void unlisten(std::string_view event, uint64_t id);
  size_t count() const { return listeners_.size(); }

 private:
  struct Listener {
    std::string event;
    uint64_t id;
    uint64_t handler;
  };
  std::vector<Listener> listeners_;
  uint64_t last_id_ = 0;
};

// Runs one built-in operation for the page of `call.window()` and answers it. Returns false for
// a key that the host does not implement, which the bridge answers as not found.
bool handle_builtin(ShortcutService& shortcuts, EventListeners& events, Invocation& call);

// A shortcut as pages write it: modifiers and one key joined by "+", case-insensitive, e.g.
// "Control+Shift+Space" or "CommandOrControl+Shift+Space".
Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace host

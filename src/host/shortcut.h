// System-wide hotkeys. Keys and modifiers use one fixed encoding so that the program's shortcut
// constants are plain numbers: modifier bits Control 0x8, Shift 0x200, Super 0x2000 (the Command
// key's counterpart), key numbers as below, and id = (mods << 16) + key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "result.h"

namespace host {

namespace modifiers {
inline constexpr uint32_t kAlt = 0x1;
inline constexpr uint32_t kControl = 0x8;
inline constexpr uint32_t kShift = 0x200;
inline constexpr uint32_t kSuper = 0x2000;
}  // namespace modifiers

namespace keys {
inline constexpr uint32_t kSpace = 0x3e;
}  // namespace keys

struct Shortcut {
  uint32_t mods = 0;
  uint32_t key = 0;
  uint32_t id = 0;
  bool operator==(const Shortcut&) const = default;
};

constexpr Shortcut make_shortcut(uint32_t mods, uint32_t key) {
  return Shortcut{mods, key, (mods << 16) + key};
}

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  uint32_t id = 0;
  ShortcutState state = ShortcutState::Pressed;
};

// Main thread only; the presses and releases reach the plugin's handler there too.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // Registers the shortcut system-wide and waits for the outcome; the error carries the hotkey
  // service's text. From then on every press and release reaches the plugin's handler.
  virtual Outcome register_shortcut(const Shortcut& shortcut) = 0;
  virtual Outcome unregister_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace host

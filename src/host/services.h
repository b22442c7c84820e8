// Platform services behind the program's commands and listeners: the clipboard, the keyboard
// input synthesiser, the credential store, the global key listener and the tray. Each backend
// implements them with the real system facilities; the unit tests use in-memory fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.h"
#include "result.h"

namespace host {

// --- clipboard -------------------------------------------------------------------------------
// The system-wide clipboard that the paste keystroke pastes from. Main thread only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Whether this system offers the clipboard at all.
  virtual bool available() = 0;
  // Clears the clipboard, then writes `text` as its one plain-text item, which stays there for
  // other applications after the call returns. The error is a refusal.
  virtual Outcome clipboard_set_text(std::string_view text) = 0;
};

// --- keyboard input synthesiser ----------------------------------------------------------------
enum class NamedKey { Control, Command, Shift, LeftArrow, Backspace, Insert };
enum class KeyDirection { Press, Release, Click };

struct InputSettings {
  uint32_t key_event_delay_ms = 20;
  bool release_keys_on_close = true;
};

// The synthesiser's failure texts, the same for every backend.
inline constexpr std::string_view kInputNoConnection =
    "no connection could be established: (failed creating event source)";
inline constexpr std::string_view kInputPressFailed =
    "simulating input failed: (failed creating event to press the key)";
inline constexpr std::string_view kInputReleaseFailed =
    "simulating input failed: (failed creating event to release the key)";
inline constexpr std::string_view kInputTextFailed =
    "simulating input failed: (failed creating event to enter the text)";

// A source of synthetic keyboard events that reach the application with the keyboard focus.
// Main thread only. Every press and release it posts waits `key_event_delay_ms` first; the
// failures are the texts above.
class InputSession {
 public:
  virtual ~InputSession() = default;
  virtual Outcome input_key(NamedKey key, KeyDirection direction) = 0;
  // Types the text as its own characters, whatever the keyboard layout.
  virtual Outcome input_text(std::string_view text) = 0;
  // Releases every key pressed and not released, then ends the session; later calls do nothing.
  virtual void input_session_close() = 0;
};

// --- credential store ------------------------------------------------------------------------
// One item under a fixed name of the application's. Main thread only: every operation is called
// there, and hands its outcome to `done` there too, once, without blocking the thread meanwhile;
// a fake may answer inside the call. Failures carry the store's own text; a locked store fails
// with `kCredentialStoreLocked`. A lookup never asks the user to unlock the store; a store or a
// removal may ask, and waits for the answer (a dismissed question fails as locked). Writes take
// effect in the order of the calls, and a lookup sees the writes called before it, except one
// that waits for the user's answer: a lookup never waits for that.
inline constexpr std::string_view kCredentialStoreLocked = "Secret Service: the keyring is locked";

class CredentialStore {
 public:
  using Found = std::function<void(Result<std::optional<std::string>>)>;
  using Done = std::function<void(Outcome)>;
  virtual ~CredentialStore() = default;
  // The secret of the one item, or none when there is no item.
  virtual void lookup(Found done) = 0;
  // Adds the item or replaces its secret, the whole text (NUL characters included).
  virtual void store(std::string_view secret, Done done) = 0;
  // Removes the item; an absent item counts as removed, an item that stays never does.
  virtual void remove(Done done) = 0;
};

// --- global key listener ---------------------------------------------------------------------
enum class ListenedKey { LeftControl, RightControl, Other };

struct KeyListenerEvent {
  // Named apart from Xlib's event macros (KeyPress, ButtonRelease...), which the backend includes.
  enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, MouseMove, Wheel } kind;
  ListenedKey key = ListenedKey::Other;
};

// Called on the listener's own thread for every reported event, one at a time.
using KeyListenerCallback = std::function<void(const KeyListenerEvent&)>;

// --- tray ------------------------------------------------------------------------------------
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  Image icon;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
};

}  // namespace host

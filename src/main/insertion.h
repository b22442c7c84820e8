// Putting text into the application that has the keyboard focus: pasting it through the
// clipboard with the paste keystroke, typing it as keyboard input, and replacing the characters
// left of the caret. Every function runs on the main thread and holds it to its end, its waits
// included, so two of them never overlap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/app.h"

namespace vornell {

// Wait after hiding the widget, so that the focus has gone back to the application below it.
inline constexpr uint32_t hide_settle_ms = 160;
// Wait after the paste keystroke, so that the application has read the clipboard before the
// widget comes back.
inline constexpr uint32_t paste_settle_ms = 220;
// The most Left-arrow clicks that one replacement sends.
inline constexpr uint64_t erase_cap = 4000;
inline constexpr uint32_t key_event_delay_ms = 20;
// The paste keystroke: the modifier held while the key is clicked. Shift+Insert pastes in
// terminals as well as in every toolkit's text fields (Control+V reaches a terminal as a literal
// ^V); terminals paste the PRIMARY selection on it, so the clipboard puts the text on both. It
// needs no letter, so it works whichever keyboard layout or group is active.
inline constexpr host::NamedKey paste_modifier = host::NamedKey::Shift;
inline constexpr host::NamedKey paste_key = host::NamedKey::Insert;

inline constexpr std::string_view kNoClipboardText =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kClipboardRefusedText =
    "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false";

host::InputSettings default_input_settings();

// `text` without the control characters (C0, DEL and C1) other than tab, line feed and carriage
// return. The text comes from a server: an ESC in it could end a terminal's bracketed paste and
// have the rest run as typed keys. Bytes that are not UTF-8 stay as they are.
std::string without_control_characters(std::string_view text);

// Puts `text`, without its control characters, on the clipboard, sends the paste keystroke and
// shows `window` again. The clipboard keeps the text even when a later step fails; the window
// then stays hidden.
host::Outcome paste_text(host::Runtime& app, std::string_view text, host::Window* window);

// Hides `window`, then pastes `text`.
host::Outcome insert_text(host::Runtime& app, host::Window* window, std::string_view text);

// Types `text`, without its control characters, unless `window` itself has the keyboard focus;
// tells whether it typed.
host::Result<bool> type_text(host::Runtime& app, host::Window* window, std::string_view text);

// Hides `window`, selects and deletes up to `erase_cap` characters left of the caret, then
// pastes `text`.
host::Outcome replace_with(host::Runtime& app, host::Window* window, uint64_t erase,
                          std::string_view text);

}  // namespace vornell

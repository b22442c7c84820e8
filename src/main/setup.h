#pragma once

#include <string_view>

#include "host/app.h"

namespace vornell {

// Control+Shift+Space: start-up ends when it cannot be registered.
inline constexpr host::Shortcut primary_shortcut =
    host::make_shortcut(host::modifiers::kControl | host::modifiers::kShift, host::keys::kSpace);
// Super+Shift+Space, the Command key's counterpart: optional.
inline constexpr host::Shortcut secondary_shortcut =
    host::make_shortcut(host::modifiers::kSuper | host::modifiers::kShift, host::keys::kSpace);

// Written as one diagnostic line (host::report), which begins it with "Vornell: ".
inline constexpr std::string_view input_monitoring_notice =
    "Input Monitoring not granted \u2014 tap-to-dictate disabled until you enable it "
    "(System Settings \u2192 Privacy & Security \u2192 Input Monitoring) and relaunch. "
    "Ctrl+Shift+Space still works.";

// The setup hook: runs once on the main thread at the event loop's ready event, after the hidden
// widget window exists. Registers the shortcuts, starts the key listener when Input Monitoring
// is granted (otherwise asks for it and says so on standard error), then builds the tray. A
// listener thread that cannot be started is its own failure, reported with its own message.
host::SetupOutcome setup_app(const host::AppHandle& app_handle);

// The global-shortcut plugin's handler for every press and release of a registered shortcut:
// a press of either shortcut above summons or finishes.
void handle_shortcut(const host::AppHandle& app_handle, const host::Shortcut& shortcut,
                     const host::ShortcutEvent& event);

}  // namespace vornell

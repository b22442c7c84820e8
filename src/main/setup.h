#pragma once

#include "host/app.h"

namespace vornell {

// The setup hook: runs once on the main thread at the event loop's ready event, after the hidden
// widget window exists.
host::Status setup_app(const host::AppHandle& app_handle);

// The global-shortcut plugin's handler for every press and release of a registered shortcut.
void handle_shortcut(const host::AppHandle& app_handle, const host::Shortcut& shortcut,
                     const host::ShortcutEvent& event);

}  // namespace vornell

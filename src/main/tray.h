#pragma once

#include <vector>

#include "host/app.h"

namespace vornell {

// The tray's menu, in order: summon or finish, then quit. It never changes while the program runs.
std::vector<host::MenuItem> tray_menu();

// Builds the tray icon (the default window icon) with `tray_menu`, its menu opening on a left
// click and its events going to `handle_tray_menu`. Main thread; returns the first failure.
host::Outcome setup_tray(const host::AppHandle& app_handle);

// "toggle" summons or finishes, "quit" ends the program with status 0, anything else is ignored.
void handle_tray_menu(const host::AppHandle& app_handle, const host::MenuEvent& event);

}  // namespace vornell

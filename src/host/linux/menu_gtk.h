// Private to the backend: the default application menu.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace host::linux_backend {

// Installs the menu bar model of the application (the application menu, File, Edit, View,
// Window and Help, with their standard items) on `app`, exported for desktops with a global
// menu bar. Only Quit and Hide have actions, which call `quit` and `hide` on the main thread;
// the other items show as unavailable. Main thread, once.
void install_default_menu(GtkApplication* app, const std::string& product_name,
                          std::function<void()> quit, std::function<void()> hide);

}  // namespace host::linux_backend

/*
 * Builds the tray icon from the application's default window icon with a fixed two-entry menu, and
 * routes each menu pick: "toggle" goes to summon_or_finish, and "quit" asks the host to exit with
 * status 0.
 */
#include "tray.h"

#include "summon.h"

namespace vornell {

std::vector<host::MenuItem> tray_menu() {
  return {
      {"toggle", "Show / Hide (tap Ctrl, or Ctrl+Shift+Space)", true},
      {"quit", "Quit Vornell", true},
  };
}

host::Outcome setup_tray(const host::AppHandle& app_handle) {
  const host::Image& icon = app_handle->context().default_icon;
  // An icon with no pixel data, or with a side of zero, is refused before any tray is built.
  if (!icon.rgba || icon.width == 0 || icon.height == 0)
    return host::fail("the application has no default window icon");
  host::TrayConfig config;
  config.icon = icon;
  config.menu = tray_menu();
  config.menu_on_left_click = true;
  return app_handle->tray_build(config, handle_tray_menu);
}

void handle_tray_menu(const host::AppHandle& app_handle, const host::MenuEvent& event) {
  if (event.id == "toggle") {
    summon_or_finish(app_handle);
  } else if (event.id == "quit") {
    app_handle->request_exit(0);
  }
}

}  // namespace vornell

/*
 * Builds the program's fixed configuration and the application context the host is made from. The
 * widget window is the only window in the app config, created at start but hidden, undecorated,
 * kept on top and off the taskbar. The bundle settings sit beside it. build_app_context joins the
 * config, the embedded assets, the parsed version, the icon, the global scripts and the permission
 * grant. Only the version parse and the grant can make it fail.
 */
#include "configuration.h"

#include <memory>

#include "embedded.h"
#include "grant.h"
#include "host/ipc.h"

namespace vornell {

// The label comes from kWidgetLabel, the same constant the grant's window pattern is compiled
// from. The window is created hidden and unfocused, so nothing appears until it is shown.
host::WindowConfig widget_window_config() {
  host::WindowConfig w;
  w.label = std::string(kWidgetLabel);
  w.url = "index.html";
  w.title = "Vornell";
  w.width = 320;
  w.height = 206;
  w.resizable = false;
  w.focus = false;
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.create = true;
  w.focusable = true;
  w.transparent = false;
  w.shadow = true;
  return w;
}

host::AppConfig app_config(std::string_view version) {
  host::AppConfig c;
  c.identifier = std::string(kIdentifier);
  c.product_name = std::string(kProductName);
  c.version = std::string(version);
  c.windows = {widget_window_config()};
  c.with_global_ipc_object = true;
  c.macos_private_api = false;
  c.tray_icon = false;
  c.build.frontend_dist = "../ui";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.macos_minimum_system_version = "10.13";
  c.bundle.ios_minimum_system_version = "14.0";
  c.bundle.dmg_window_width = 660;
  c.bundle.dmg_window_height = 400;
  c.bundle.dmg_app_position = {180, 170};
  c.bundle.dmg_applications_link_position = {480, 170};
  c.bundle.rpm_release = "1";
  return c;
}

// The 32×32 RGBA image takes 32 * 32 * 4 = 4096 bytes, the declared size of default_icon_rgba.
host::Image default_icon() { return host::Image{default_icon_rgba, 32, 32}; }

host::Result<host::AppContext> build_app_context(const host::EmbeddedFiles& files,
                                                 std::string_view version) {
  host::AppContext ctx;
  ctx.config = app_config(version);
  ctx.assets = std::make_shared<const host::EmbeddedStore>(files);
  // The version is parsed from the config's copy, so the failure text quotes exactly what was
  // given, as in "invalid version `x`: " followed by the parser's message.
  auto semver = host::parse_semver(ctx.config.version);
  if (!semver) return host::fail("invalid version `" + ctx.config.version + "`: " + semver.error());
  ctx.package_info = {ctx.config.product_name, *semver, "Vornell",
                      "Vornell — dictate anywhere on your desktop", "quillbrae-desktop"};
  ctx.default_icon = default_icon();
  ctx.global_scripts.scripts = {host::global_api_script(), host::global_shortcut_script()};
  auto grant = permission_grant();
  // The grant's failure text is passed on unchanged.
  if (!grant) return std::unexpected(grant.error());
  ctx.permission_grant = std::move(*grant);
  return ctx;
}

}  // namespace vornell

// The constant record from which the host builds the application: identity, the windows, the
// host's switches, package information, the default icon, the global scripts, the page's
// embedded files and the permission grant. Built once at start-up and never changed afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl.h"
#include "assets.h"
#include "geometry.h"
#include "semver.h"

namespace host {

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the embedded files
  std::string title;
  double width = 800;   // logical pixels
  double height = 600;  // logical pixels
  bool resizable = true;
  bool focus = true;    // focused when created and shown
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool create = true;   // created at the ready event
  std::optional<PhysicalPosition> position;
  bool center = false;
  bool focusable = true;
  bool transparent = false;
  bool shadow = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none: no policy on page or responses
  std::optional<std::string> dev_content_security_policy;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  bool freeze_prototype = false;
  bool asset_protocol = false;  // serving files from the disk
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;       // an isolation frame between page and host
  std::vector<std::string> capabilities;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  uint32_t dmg_window_width = 0, dmg_window_height = 0;
  PhysicalPosition dmg_app_position, dmg_applications_link_position;
  std::string rpm_release;
};

struct BuildConfig {
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  bool with_global_ipc_object = true;
  bool macos_private_api = false;
  bool tray_icon = false;  // the program builds its tray in code
  SecurityConfig security;
  std::map<std::string, std::string> plugins;
  BuildConfig build;
  BundleConfig bundle;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// The host's scripts that every page of a window receives, in this order, before the page's own.
struct GlobalScripts {
  std::vector<std::string_view> scripts;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  Image default_icon;
  GlobalScripts global_scripts;
  std::shared_ptr<const EmbeddedStore> assets;
  // Against which the host checks every call of a page before it runs.
  PermissionGrant permission_grant;
};

}  // namespace host

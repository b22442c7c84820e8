/*
 * Turns a fixed table of (plugin, command) pairs into the widget window's permission grant. Each
 * pair becomes one allow-list key from host::command_key. That key maps to a single entry that
 * admits local pages only, in windows matching the pattern compiled from kWidgetLabel.
 * granted_commands exposes the same table read-only, and permission_grant loops over that array
 * too, so the two always list the same pairs. A pattern that fails to compile stops the build with
 * the pattern's message and position.
 */
#include "grant.h"

#include "configuration.h"

namespace vornell {
namespace {

// The core default sets of the host's plugins, the window plugin's show, hide, set_focus and
// set_position, and the shortcut plugin's register and unregister. The application plugin's
// framework-version command carries the host's own name.
constexpr GrantedCommand kGranted[] = {
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"},
    {"app", "remove_listener"}, {"app", "supports_multiple_windows"}, {"app", "version"},
    {"app", "vornell_version"},
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    {"global-shortcut", "register"}, {"global-shortcut", "unregister"},
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"},
    {"menu", "is_checked"}, {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"},
    {"menu", "popup"}, {"menu", "prepend"}, {"menu", "remove"}, {"menu", "remove_at"},
    {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"}, {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"}, {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"}, {"menu", "set_enabled"}, {"menu", "set_icon"}, {"menu", "set_text"},
    {"menu", "text"},
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"},
    {"path", "join"}, {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_as_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"}, {"tray", "set_title"},
    {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"}, {"webview", "webview_size"},
    {"window", "activity_name"}, {"window", "available_monitors"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "hide"},
    {"window", "inner_position"}, {"window", "inner_size"}, {"window", "internal_toggle_maximize"},
    {"window", "is_always_on_top"}, {"window", "is_closable"}, {"window", "is_decorated"},
    {"window", "is_enabled"}, {"window", "is_focused"}, {"window", "is_fullscreen"},
    {"window", "is_maximizable"}, {"window", "is_maximized"}, {"window", "is_minimizable"},
    {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "monitor_from_point"}, {"window", "outer_position"}, {"window", "outer_size"},
    {"window", "primary_monitor"}, {"window", "scale_factor"}, {"window", "scene_identifier"},
    {"window", "set_focus"}, {"window", "set_position"}, {"window", "show"}, {"window", "theme"},
    {"window", "title"},
};

}  // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const GrantedCommand> granted_commands() { return kGranted; }

std::expected<host::GlobPattern, host::PatternError> compile_window_pattern() {
  // The label `widget` has no glob wildcards, so the pattern matches that one window label.
  return host::GlobPattern::compile(kWidgetLabel);
}

// A fresh pattern is compiled for every command because each entry takes ownership of its pattern
// by move; one compiled pattern could not be shared across entries. The first failure returns at
// once, with text such as "invalid window pattern: <message> at 3", and no partial grant is
// returned.
host::Result<host::PermissionGrant> permission_grant() {
  host::PermissionGrant grant;
  for (const GrantedCommand& granted : kGranted) {
    auto pattern = compile_window_pattern();
    if (!pattern)
      return host::fail("invalid window pattern: " + pattern.error().message + " at " +
                        std::to_string(pattern.error().position));
    host::GrantEntry entry;
    // Only local pages are admitted; no remote origin rule is set, so a remote page gets none of
    // these commands.
    entry.origin_rule.local = true;
    entry.window_patterns.push_back(std::move(*pattern));
    // Each key gets a one-element list: one origin rule and one window pattern per command.
    grant.allow_list.emplace(host::command_key(granted.plugin, granted.command),
                             std::vector<host::GrantEntry>{std::move(entry)});
  }
  return grant;
}

}  // namespace vornell

// The permission grant of the widget window: which of the host's built-in operations its page
// may call. Built once with the application context and read-only afterwards.
#pragma once

#include <span>
#include <string_view>

#include "host/acl.h"

namespace vornell {

// The plugins and commands of the grant, as (plugin, command) pairs.
struct GrantedCommand {
  std::string_view plugin;
  std::string_view command;
};
std::span<const GrantedCommand> granted_commands();

// The compiled pattern `widget`, or the pattern error (which that constant never gives).
std::expected<host::GlobPattern, host::PatternError> compile_window_pattern();

// Every granted key, allowed to local pages in the window `widget` only; nothing denied, no
// scopes, application commands not checked. Fails only when the window pattern does not compile.
host::Result<host::PermissionGrant> permission_grant();

}  // namespace vornell

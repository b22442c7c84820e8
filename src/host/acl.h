// The permission grant that decides which of the host's built-in operations a page may call,
// and the check that every IPC call goes through before anything runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glob.h"
#include "result.h"

namespace host {

// The key under which a page calls a built-in operation: "plugin:NAME|COMMAND". Application
// commands go by their bare names, which never begin with "plugin:".
std::string command_key(std::string_view plugin, std::string_view command);
inline constexpr std::string_view kPluginPrefix = "plugin:";

struct OriginRule {
  bool local = true;                     // the application's own pages
  std::optional<GlobPattern> url;        // a remote rule: the page addresses it admits
};

struct GrantEntry {
  OriginRule origin_rule;
  std::vector<GlobPattern> window_patterns;   // against the calling window's label
  std::vector<GlobPattern> webview_patterns;  // against the calling web view's label
  std::optional<uint64_t> scope_ref;
};

struct PermissionGrant {
  // Ordered bytewise by key.
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allow_list;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> deny_list;
  // Scopes, each as its JSON text.
  std::map<uint64_t, std::string> entry_scopes;
  std::map<std::string, std::string, std::less<>> plugin_scopes;
  bool app_commands_checked = false;
};

// Who sent a call: whether the page is one the host serves itself, its address, and the labels
// of its web view and window.
struct CallSite {
  bool local = false;
  std::string_view url;
  std::string_view webview_label;
  std::string_view window_label;
};

// Succeeds when the call may go on to its handler (allowed, or exempt from the check); otherwise
// the error is the page's rejection text.
Outcome check_call(const PermissionGrant& grant, std::string_view command, const CallSite& site);

}  // namespace host

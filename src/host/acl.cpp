/*
 * Decides whether a page's call may go on to its handler. A call is checked when its command has
 * the plugin prefix, when the page is remote, or when the grant checks application commands; an
 * unchecked call passes. A checked call fails when any deny entry for its command matches the
 * caller, even if an allow entry matches too, or when no allow entry matches. An entry matches
 * when its origin rule fits the page and either its web view patterns or its window patterns match
 * the matching label.
 */
#include "acl.h"

#include <algorithm>

#include "ipc.h"

namespace host {
namespace {

bool origin_matches(const OriginRule& rule, const CallSite& site) {
  // A local rule admits only local pages and ignores its URL pattern; a remote rule with no URL
  // pattern admits nothing.
  if (rule.local) return site.local;
  return !site.local && rule.url && rule.url->matches(site.url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [label](const GlobPattern& p) { return p.matches(label); });
}

bool entry_matches(const GrantEntry& entry, const CallSite& site) {
  return origin_matches(entry.origin_rule, site) &&
         (any_matches(entry.webview_patterns, site.webview_label) ||
          any_matches(entry.window_patterns, site.window_label));
}

bool any_entry_matches(const std::map<std::string, std::vector<GrantEntry>, std::less<>>& list,
                       std::string_view command, const CallSite& site) {
  auto it = list.find(command);
  if (it == list.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const GrantEntry& e) { return entry_matches(e, site); });
}

}  // namespace

std::string command_key(std::string_view plugin, std::string_view command) {
  std::string key(kPluginPrefix);
  key.append(plugin).append("|").append(command);
  return key;
}

Outcome check_call(const PermissionGrant& grant, std::string_view command, const CallSite& site) {
  const bool checked =
      command.starts_with(kPluginPrefix) || !site.local || grant.app_commands_checked;
  if (!checked) return {};
  if (any_entry_matches(grant.deny_list, command, site) ||
      !any_entry_matches(grant.allow_list, command, site))
    return fail(not_allowed_text(command));
  return {};
}

}  // namespace host

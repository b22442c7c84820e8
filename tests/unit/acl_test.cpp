/*
 * Tests the host's glob patterns, how the permission grant is composed, and how IPC calls are
 * checked against it. Each case in `AclCheck` sends one JSON message through
 * `host::handle_ipc_message` from a `RecordingWindow`. It then compares the reply text and a
 * summary of what ran: window operations, shortcut registrations, listener counts and application
 * commands. The fixture's runtime and event listeners persist across the cases of one test, so the
 * order of the cases matters. `AclRules` builds a small grant by hand to check deny-before-allow
 * and remote-origin matching.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.h"
#include "host/acl.h"
#include "host/glob.h"
#include "host/ipc.h"
#include "host/ipc_json.h"
#include "host/plugins.h"
#include "main/commands.h"
#include "main/grant.h"

namespace {

using host::Json;

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // In a bracket class, a leading `]`, a trailing `-` and a `*` are taken literally, so `[]]`
  // matches `]` and `[a-]` matches `-`.
  const Case cases[] = {
      {"widget", "widget", true},      {"widget", "Widget", false},   {"widget", "widgets", false},
      {"widget", "widge", false},      {"widget", "", false},         {"", "", true},
      {"w?dget", "wxdget", true},      {"w?dget", "wdget", false},    {"w?dget", "wéget", false},
      {"?", "é", true},                {"wid*", "wid", true},         {"wid*", "widget/x", true},
      {"*get", "widget", true},        {"*g*t", "gadget", true},      {"a*b*c", "abxbc", true},
      {"a*b*c", "acb", false},         {"[wv]idget", "vidget", true}, {"[wv]idget", "Widget", false},
      {"[a-z]x", "qx", true},          {"[a-z]x", "Qx", false},       {"[!a-z]x", "Qx", true},
      {"[!a-z]x", "qx", false},        {"[]]", "]", true},            {"[!]]", "]", false},
      {"[a-]", "-", true},             {"[*]", "*", true},            {"[*]", "x", false},
      {"**", "a/b/c", true},           {"a/**/b", "a/b", true},       {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},       {"a/**", "a/b/c", true},       {"**/b", "b", true},
  };
  for (const Case& c : cases) {
    auto pattern = host::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Each error pairs a message with the position where the fault begins. The position is counted in
// bytes of the UTF-8 text: in `é[z-a]` the `[` is at 2 because `é` takes two bytes, and in `a**`
// it is 1, the start of the run of stars.
TEST(GlobPattern, RefusesMalformedPatternsWithMessageAndPosition) {
  const std::pair<const char*, host::PatternError> cases[] = {
      {"a***", {"wildcards are either regular `*` or recursive `**`", 3}},
      {"a**", {"recursive wildcards must form a single path component", 1}},
      {"**b", {"recursive wildcards must form a single path component", 0}},
      {"[ab", {"invalid range pattern", 0}},
      {"x[!]", {"invalid range pattern", 1}},
      {"é[z-a]", {"invalid range pattern", 2}},
  };
  for (const auto& [text, want] : cases) {
    auto pattern = host::GlobPattern::compile(text);
    ASSERT_FALSE(pattern.has_value()) << text;
    EXPECT_EQ(pattern.error(), want) << text;
  }
}

// Checks the grant as composed: 98 allowed keys and nothing denied or scoped. Each key has exactly
// one entry, local pages only, limited to the window labelled `widget` with no web view pattern.
TEST(PermissionGrant, AllowsTheListedKeysToTheLocalWidgetOnly) {
  auto pattern = vornell::compile_window_pattern();
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->text(), "widget");
  EXPECT_EQ(pattern->tokens().size(), 6u);
  // `widget` must be a plain literal, so only that exact label passes.
  EXPECT_FALSE(pattern->has_wildcard() || pattern->has_recursive_wildcard());

  auto grant = vornell::permission_grant();
  ASSERT_TRUE(grant.has_value());
  ASSERT_EQ(grant->allow_list.size(), 98u);
  EXPECT_TRUE(grant->deny_list.empty() && grant->entry_scopes.empty() && grant->plugin_scopes.empty());
  EXPECT_FALSE(grant->app_commands_checked);
  std::vector<std::string> keys;
  for (const auto& [key, entries] : grant->allow_list) {
    keys.push_back(key);
    ASSERT_EQ(entries.size(), 1u) << key;
    const host::GrantEntry& e = entries[0];
    EXPECT_TRUE(e.origin_rule.local && !e.origin_rule.url) << key;
    ASSERT_EQ(e.window_patterns.size(), 1u) << key;
    EXPECT_EQ(e.window_patterns[0].text(), "widget") << key;
    EXPECT_TRUE(e.webview_patterns.empty() && !e.scope_ref) << key;
  }
  // The keys come out of `allow_list` in byte order. The comparator reads each char as unsigned,
  // so any byte of 0x80 or above sorts after ASCII.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  }));
  // Plugin by plugin, as the grant composes them.
  std::map<std::string, int> per_plugin;
  // The plugin name lies between the 7-character `plugin:` prefix and the `|`. For
  // `plugin:app|bundle_type`, `find('|')` is 10, so `substr(7, 3)` gives `app`.
  for (const std::string& key : keys) ++per_plugin[key.substr(7, key.find('|') - 7)];
  // These counts add up to the 98 keys asserted above.
  const std::map<std::string, int> want = {{"app", 8},  {"event", 4},     {"global-shortcut", 2},
                                           {"image", 5}, {"menu", 22},     {"path", 8},
                                           {"resources", 1}, {"tray", 12}, {"webview", 4},
                                           {"window", 32}};
  EXPECT_EQ(per_plugin, want);
  EXPECT_EQ(keys.front(), "plugin:app|bundle_type");
  // Index 7 is the last of the eight `app` keys.
  EXPECT_EQ(keys[7], "plugin:app|vornell_version");
  EXPECT_EQ(keys.back(), "plugin:window|title");
}

// The calling page's window: records which of its operations ran.
struct RecordingWindow : host::Window {
  // A window test double: every operation returns a fixed value and appends its own name to `log`,
  // so a test can see which operations a call reached.
  explicit RecordingWindow(std::string label) : name(std::move(label)) {}
  std::string name;
  std::vector<std::string> log;
  template <class T>
  T note(const char* what, T value) {
    log.push_back(what);
    return value;
  }
  const std::string& label() const override { return name; }
  host::Result<bool> is_visible() override { return note("is_visible", true); }
  host::Outcome show() override { return note("show", host::Outcome{}); }
  host::Outcome hide() override { return note("hide", host::Outcome{}); }
  host::Result<bool> is_focused() override { return note("is_focused", false); }
  host::Outcome set_focus() override { return note("set_focus", host::Outcome{}); }
  host::Result<host::PhysicalPosition> inner_position() override {
    return note("inner_position", host::PhysicalPosition{1, 2});
  }
  host::Result<host::PhysicalPosition> outer_position() override {
    return note("outer_position", host::PhysicalPosition{0, 0});
  }
  host::Result<host::PhysicalSize> inner_size() override {
    return note("inner_size", host::PhysicalSize{320, 206});
  }
  host::Result<host::PhysicalSize> outer_size() override {
    return note("outer_size", host::PhysicalSize{320, 206});
  }
  host::Result<double> scale_factor() override { return note("scale_factor", 2.0); }
  // The logged name includes the coordinates, e.g. `set_position -5,7`, so a test can check how
  // the arguments were decoded.
  host::Outcome set_position(host::PhysicalPosition p) override {
    return note(("set_position " + std::to_string(p.x) + "," + std::to_string(p.y)).c_str(),
                host::Outcome{});
  }
  host::Result<std::optional<host::Monitor>> current_monitor() override {
    return note("current_monitor", std::optional<host::Monitor>{});
  }
  host::Outcome eval(std::string_view) override { return note("eval", host::Outcome{}); }
  host::Result<bool> page_loaded() override { return note("page_loaded", true); }
  host::Outcome renew_page() override { return note("renew_page", host::Outcome{}); }
  host::Result<host::CursorPosition> cursor_position() override {
    return note("cursor_position", host::CursorPosition{});
  }
  host::Result<std::optional<host::Monitor>> primary_monitor() override {
    return note("primary_monitor", std::optional<host::Monitor>{});
  }
  host::Result<std::vector<host::Monitor>> available_monitors() override {
    return note("available_monitors", std::vector<host::Monitor>{});
  }
};

// One IPC call from the page of window `window` and the exact reply and effects expected from it.
struct CallCase {
  const char* command;
  const char* args;
  bool local;
  const char* window;  // the calling window's label (and its web view's)
  const char* reply;   // the whole reply text
  const char* reached; // what ran: a window operation, "shortcut", "app", or "" for nothing
};

class AclCheck : public testing::Test {
 protected:
  // Each call gets a fresh `RecordingWindow`, whose log is kept in `window_log` for `reached()`.
  // Shortcuts, listeners and application calls accumulate in the fixture.
  std::string send(const CallCase& c) {
    RecordingWindow window(c.window);
    // A local call comes from the app's own scheme, and a remote one from an https address. The
    // window label doubles as the web view label.
    const host::CallSite site{c.local, c.local ? "vornell://localhost/index.html" : "https://example.com/",
                              c.window, c.window};
    // The routes hold the grant, a handler for built-in plugin commands, and a handler for
    // application commands. An application command is logged only when `handle_invoke` reports
    // that it took the call.
    const host::IpcRoutes routes{
        *grant,
        [this](host::Invocation& call) {
          return host::handle_builtin(runtime->shortcuts, events, call);
        },
        [this](host::Invocation& call) {
          const bool taken = vornell::handle_invoke(runtime, call);
          if (taken) app_calls.push_back(call.command());
          return taken;
        }};
    // The message's `key` is `k`, the same value passed as the expected key to
    // `handle_ipc_message`.
    Json message = {{"key", "k"}, {"cmd", c.command}, {"args", Json::parse(c.args)}};
    std::string reply = host::handle_ipc_message(message.dump(), "k", site, &window, routes);
    window_log = std::move(window.log);
    return reply;
  }
  // Joins the window operations with no separator, then `shortcut`, any change in listener count,
  // and the application commands. For example, `hide` followed by `app hide_widget` gives `hideapp
  // hide_widget`. It then resets everything so the next case sees only its own effects.
  std::string reached() {
    std::string what;
    for (const auto& s : window_log) what += s;
    if (!runtime->shortcuts.registered.empty()) what += "shortcut";
    // A listener count is reported only when it differs from the count at the previous call, and
    // that count is then stored as the new baseline.
    if (events.count() != listeners) what += "listeners " + std::to_string(events.count());
    listeners = events.count();
    for (const auto& s : app_calls) what += "app " + s;
    window_log.clear();
    runtime->shortcuts.registered.clear();
    app_calls.clear();
    return what;
  }

  // The grant is built once per test, and the test asserts it is present before any call uses it.
  host::Result<host::PermissionGrant> grant = vornell::permission_grant();
  std::shared_ptr<fakes::FakeRuntime> runtime = std::make_shared<fakes::FakeRuntime>();
  std::vector<std::string> window_log;
  host::EventListeners events;
  size_t listeners = 0;
  std::vector<std::string> app_calls;
};

// The cases run in order on one fixture, so listener ids 1 and 2 come from the two earlier
// `listen` cases. An `unlisten` whose event name does not match the id's event removes nothing,
// which is why `eventId` 2 with `quillbrae:summon` leaves the count at 2.
TEST_F(AclCheck, EveryCallIsJudgedBeforeAnythingRuns) {
  const CallCase cases[] = {
      // Allowed keys reach their plugin.
      {"plugin:window|show", "{}", true, "widget", R"({"ok":null})", "show"},
      {"plugin:window|is_visible", "{}", true, "widget", R"({"ok":true})", "is_visible"},
      {"plugin:window|inner_size", "{}", true, "widget", R"({"ok":{"height":206,"width":320}})", "inner_size"},
      {"plugin:window|set_position", R"({"position":{"x":-5,"y":7}})", true, "widget", R"({"ok":null})",
       "set_position -5,7"},
      {"plugin:window|set_position", R"({"position":{"x":4294967296,"y":0}})", true, "widget",
       R"({"err":"invalid args `position` for command `plugin:window|set_position`: coordinate x is out of range"})",
       ""},
      {"plugin:global-shortcut|register", R"({"shortcut":"CommandOrControl+Shift+Space"})", true, "widget",
       R"({"ok":null})", "shortcut"},
      {"plugin:global-shortcut|register", R"({"shortcut":"Shift+Space+Control"})", true, "widget",
       R"({"err":"invalid shortcut `Shift+Space+Control`: the key must come last"})", ""},
      // The event plugin keeps listeners by id until they are removed.
      {"plugin:event|listen", R"({"event":"quillbrae:summon","handler":7})", true, "widget", R"({"ok":1})",
       "listeners 1"},
      {"plugin:event|listen", R"({"event":"quillbrae:finish","handler":8})", true, "widget", R"({"ok":2})",
       "listeners 2"},
      {"plugin:event|unlisten", R"({"event":"quillbrae:summon","eventId":2})", true, "widget", R"({"ok":null})",
       ""},
      {"plugin:event|unlisten", R"({"event":"quillbrae:summon","eventId":1})", true, "widget", R"({"ok":null})",
       "listeners 1"},
      {"plugin:event|listen", "{}", true, "widget",
       R"({"err":"invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"})",
       ""},
      {"plugin:event|unlisten", R"({"event":"quillbrae:finish"})", true, "widget",
       R"({"err":"invalid args `eventId` for command `plugin:event|unlisten`: command plugin:event|unlisten missing required key eventId"})",
       ""},
      // Allowed, but not a built-in operation of this host.
      {"plugin:event|emit", "{}", true, "widget", R"({"err":"Command plugin:event|emit not found"})", ""},
      // Outside the grant.
      {"plugin:window|close", "{}", true, "widget", R"({"err":"Command plugin:window|close not allowed by ACL"})", ""},
      {"plugin:window|start_dragging", "{}", true, "widget",
       R"({"err":"Command plugin:window|start_dragging not allowed by ACL"})", ""},
      {"plugin:global-shortcut|unregister_all", "{}", true, "widget",
       R"({"err":"Command plugin:global-shortcut|unregister_all not allowed by ACL"})", ""},
      {"plugin:app|app_hide", "{}", true, "widget", R"({"err":"Command plugin:app|app_hide not allowed by ACL"})", ""},
      // A letter's case or one extra character makes another key.
      {"plugin:window|Show", "{}", true, "widget", R"({"err":"Command plugin:window|Show not allowed by ACL"})", ""},
      {"plugin:Window|show", "{}", true, "widget", R"({"err":"Command plugin:Window|show not allowed by ACL"})", ""},
      {"plugin:window|shows", "{}", true, "widget", R"({"err":"Command plugin:window|shows not allowed by ACL"})", ""},
      {"plugin:window|show ", "{}", true, "widget", R"({"err":"Command plugin:window|show  not allowed by ACL"})", ""},
      // Another window's label: no built-in operation, the application commands still.
      {"plugin:window|show", "{}", true, "Widget", R"({"err":"Command plugin:window|show not allowed by ACL"})", ""},
      {"plugin:window|show", "{}", true, "widgets", R"({"err":"Command plugin:window|show not allowed by ACL"})", ""},
      {"hide_widget", "{}", true, "widgets", R"({"ok":null})", "hideapp hide_widget"},
      // Application commands from the widget's page skip the check; an unknown one is not found.
      {"hide_widget", "{}", true, "widget", R"({"ok":null})", "hideapp hide_widget"},
      {"insert_text", "{}", true, "widget",
       R"({"err":"invalid args `text` for command `insert_text`: command insert_text missing required key text"})",
       "app insert_text"},
      {"launch_rockets", "{}", true, "widget", R"({"err":"Command launch_rockets not found"})", ""},
      // A remote page can call nothing.
      {"hide_widget", "{}", false, "widget", R"({"err":"Command hide_widget not allowed by ACL"})", ""},
      {"insert_text", R"({"text":"x"})", false, "widget", R"({"err":"Command insert_text not allowed by ACL"})", ""},
      {"plugin:window|show", "{}", false, "widget", R"({"err":"Command plugin:window|show not allowed by ACL"})", ""},
      {"launch_rockets", "{}", false, "widget", R"({"err":"Command launch_rockets not allowed by ACL"})", ""},
  };
  ASSERT_TRUE(grant.has_value());
  // Each failure message names the command, the calling window and whether the call was remote.
  for (const CallCase& c : cases) {
    EXPECT_EQ(send(c), c.reply) << c.command << " from " << c.window << (c.local ? "" : " (remote)");
    EXPECT_EQ(reached(), c.reached) << c.command << " from " << c.window << (c.local ? "" : " (remote)");
  }
}

TEST(AclRules, DenialComesFirstAndRemoteRulesMatchTheirAddresses) {
  auto glob = [](const char* text) { return *host::GlobPattern::compile(text); };
  auto entry = [&](const char* url, std::vector<host::GlobPattern> windows,
                   std::vector<host::GlobPattern> views) {
    host::GrantEntry e;
    e.origin_rule.local = url == nullptr;
    if (url) e.origin_rule.url = glob(url);
    e.window_patterns = std::move(windows);
    e.webview_patterns = std::move(views);
    return e;
  };
  host::PermissionGrant grant;
  grant.allow_list["plugin:a|b"] = {entry("https://*.example.com/*", {glob("main")}, {}),
                                    entry(nullptr, {}, {glob("view-?")})};
  grant.deny_list["plugin:a|b"] = {entry(nullptr, {glob("main")}, {})};
  auto check = [&](bool local, const char* url, const char* view, const char* window) {
    // The call site is given as local, URL, view label, window label, in the same order as the
    // lambda's parameters.
    return host::check_call(grant, "plugin:a|b", {local, url, view, window}).has_value();
  };
  // A remote call passes only when both its address and its window match the same allow entry.
  EXPECT_TRUE(check(false, "https://app.example.com/page", "x", "main"));
  EXPECT_FALSE(check(false, "https://example.org/page", "x", "main"));
  EXPECT_FALSE(check(false, "https://app.example.com/page", "x", "other"));
  // A local call from `view-1` in window `other` passes on the second allow entry alone, since
  // that entry has no window patterns.
  EXPECT_TRUE(check(true, "vornell://localhost/", "view-1", "other"));
  EXPECT_FALSE(check(true, "vornell://localhost/", "view-1", "main"));  // denied outright
  // When `app_commands_checked` is set, an application command must itself appear in the allow
  // list. `hide_widget` does not, so it is refused even from the local `widget` page.
  grant.app_commands_checked = true;
  EXPECT_FALSE(host::check_call(grant, "hide_widget", {true, "", "widget", "widget"}).has_value());
}

}  // namespace

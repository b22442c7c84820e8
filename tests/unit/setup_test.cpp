/*
 * Tests the application's setup hook and the handlers it installs, on a fake runtime that logs
 * each call it receives. SetupRun replaces thread creation, so the log shows the order of shortcut
 * registration, the Input Monitoring check, listener start and tray building, along with which
 * failures end setup and which are dropped. Further tests cover the tray's icon and menu, what
 * each menu id does, which shortcut events summon the widget, and how the shortcut constants are
 * encoded.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fakes.h"
#include "main/configuration.h"
#include "main/setup.h"
#include "main/setup_steps.h"
#include "main/tray.h"

namespace {

using Log = std::vector<std::string>;

// The log entry of the script the fake evaluates when the widget is summoned; tests look for it as
// the last entry.
const std::string kSummon = "eval window.dispatchEvent(new Event('quillbrae:summon'))";

// A fresh runtime with a default icon, a 1920x1080 monitor and the cursor at the origin, so
// summoning has a place to compute from and tray building has an icon.
std::shared_ptr<fakes::FakeRuntime> runtime() {
  auto app = std::make_shared<fakes::FakeRuntime>();
  app->app_context.default_icon = vornell::default_icon();
  app->widget().monitor = host::Monitor{};
  app->widget().monitor->size = {1920, 1080};
  app->widget().cursor = host::CursorPosition{0, 0};
  return app;
}

// Runs the setup hook with a thread start that logs instead of starting anything; the bodies it
// was handed are kept, unrun.
struct SetupRun {
  std::shared_ptr<fakes::FakeRuntime> app = runtime();
  std::ostringstream err;
  std::optional<std::string> spawn_error;
  std::vector<std::function<void()>> bodies;

  // The thread-start callback logs first, then fails with spawn_error if one is set, or keeps the
  // body unrun; err collects whatever setup prints.
  host::SetupOutcome run() {
    return vornell::setup_app(app, [this](std::function<void()> body) -> host::Outcome {
      app->log.push_back("start listener thread");
      if (spawn_error) return host::fail(*spawn_error);
      bodies.push_back(std::move(body));
      return {};
    }, err);
  }
};

// register 0x208003e is the primary shortcut's id, (0x208 << 16) + 0x3e, as the last test checks.
TEST(SetupApp, ShortcutsThenListenerThenTray) {
  SetupRun setup;
  ASSERT_TRUE(setup.run());
  const Log expected = {"register 0x208003e", "register 0x2200003e", "input_monitoring_granted",
                        "start listener thread", "tray_build"};
  EXPECT_EQ(setup.app->log, expected);
  EXPECT_EQ(setup.err.str(), "");
  // The listener thread keeps the application alive with a handle of its own.
  ASSERT_EQ(setup.bodies.size(), 1u);
  // A use count above one shows that the kept body owns a copy of the runtime pointer; clearing
  // the bodies brings it back to one.
  EXPECT_GT(setup.app.use_count(), 1);
  setup.bodies.clear();
  EXPECT_EQ(setup.app.use_count(), 1);
}

// Without the permission, setup asks once, prints the notice before the tray is built (captured by
// on_tray_build) and starts no listener, yet still succeeds.
TEST(SetupApp, NotGrantedAsksOncePrintsTheNoticeOnceBeforeTheTrayAndStartsNoListener) {
  SetupRun setup;
  setup.app->granted = false;
  std::string err_at_tray;
  setup.app->on_tray_build = [&] { err_at_tray = setup.err.str(); };
  ASSERT_TRUE(setup.run());
  const Log expected = {"register 0x208003e", "register 0x2200003e", "input_monitoring_granted",
                        "request_input_monitoring", "tray_build"};
  EXPECT_EQ(setup.app->log, expected);
  const std::string notice =
      "Vornell: Input Monitoring not granted \u2014 tap-to-dictate disabled until you enable it "
      "(System Settings \u2192 Privacy & Security \u2192 Input Monitoring) and relaunch. "
      "Ctrl+Shift+Space still works.\n";
  EXPECT_EQ(err_at_tray, notice);
  EXPECT_EQ(setup.err.str(), notice);
  // size counts UTF-8 bytes, three each for the em dash and the two arrows.
  EXPECT_EQ(notice.size(), 192u);
  EXPECT_TRUE(setup.bodies.empty());
}

using Kind = host::SetupFailure::Kind;

// An empty failure means setup must succeed; log is the exact call sequence, which shows where
// setup stopped.
struct FailureRow {
  const char* name;
  void (*arrange)(SetupRun&);
  std::optional<host::SetupFailure> failure;  // none: setup succeeds
  Log log;
};

// A step's error is handed on for the host's setup-hook text; the listener thread that cannot be
// started is the hook's own failure, reported with its own message alone.
TEST(SetupApp, FailuresEndItOrAreDropped) {
  // Only a refused primary shortcut stops setup at once; a refused secondary is dropped without a
  // word. A spawn failure is Kind::Own, with its message prefixed. A tray error, or a missing
  // default icon that is found before tray_build is logged, is a step failure after the listener
  // has started.
  const FailureRow rows[] = {
      {"primary shortcut taken: nothing after it",
       [](SetupRun& s) {
         s.app->shortcuts.refused = {{vornell::primary_shortcut, "Unable to register hotkey: taken"}};
       },
       host::SetupFailure{Kind::Step, "Unable to register hotkey: taken"}, {"register 0x208003e"}},
      {"secondary shortcut taken: dropped silently",
       [](SetupRun& s) {
         s.app->shortcuts.refused = {{vornell::secondary_shortcut, "Unable to register hotkey: taken"}};
       },
       std::nullopt,
       {"register 0x208003e", "register 0x2200003e", "input_monitoring_granted",
        "start listener thread", "tray_build"}},
      {"listener thread cannot start",
       [](SetupRun& s) { s.spawn_error = "Resource temporarily unavailable"; },
       host::SetupFailure{Kind::Own, "failed to spawn thread: Resource temporarily unavailable"},
       {"register 0x208003e", "register 0x2200003e", "input_monitoring_granted",
        "start listener thread"}},
      {"tray cannot be built",
       [](SetupRun& s) { s.app->tray_error = "no menu"; }, host::SetupFailure{Kind::Step, "no menu"},
       {"register 0x208003e", "register 0x2200003e", "input_monitoring_granted",
        "start listener thread", "tray_build"}},
      {"no default icon: no tray",
       [](SetupRun& s) { s.app->app_context.default_icon = {}; },
       host::SetupFailure{Kind::Step, "the application has no default window icon"},
       {"register 0x208003e", "register 0x2200003e", "input_monitoring_granted",
        "start listener thread"}},
  };
  for (const FailureRow& row : rows) {
    SetupRun setup;
    row.arrange(setup);
    host::SetupOutcome status = setup.run();
    if (row.failure) {
      ASSERT_FALSE(status) << row.name;
      EXPECT_EQ(status.error().message, row.failure->message) << row.name;
      EXPECT_EQ(status.error().kind, row.failure->kind) << row.name;
    } else {
      EXPECT_TRUE(status) << row.name;
    }
    EXPECT_EQ(setup.app->log, row.log) << row.name;
    // No failure path prints to err; the printed notice belongs only to missing permission.
    EXPECT_EQ(setup.err.str(), "") << row.name;
  }
}

// The tray reuses the default icon's pixels at 32x32, opens its menu on left click and installs a
// handler.
TEST(SetupApp, TrayCarriesTheDefaultIconAndExactlyTwoItems) {
  SetupRun setup;
  ASSERT_TRUE(setup.run());
  ASSERT_TRUE(setup.app->tray.has_value());
  const host::TrayConfig& tray = *setup.app->tray;
  EXPECT_EQ(tray.icon.rgba, vornell::default_icon().rgba);
  EXPECT_EQ(tray.icon.width, 32u);
  EXPECT_EQ(tray.icon.height, 32u);
  EXPECT_TRUE(tray.menu_on_left_click);
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "toggle");
  EXPECT_EQ(tray.menu[0].text, "Show / Hide (tap Ctrl, or Ctrl+Shift+Space)");
  EXPECT_EQ(tray.menu[1].id, "quit");
  EXPECT_EQ(tray.menu[1].text, "Quit Vornell");
  EXPECT_TRUE(tray.menu[0].enabled && tray.menu[1].enabled);
  EXPECT_TRUE(static_cast<bool>(setup.app->tray_handler));
}

// Ids match exactly, so case or a trailing space makes an id unknown, and unknown ids do nothing.
// toggle runs the whole summon path: cursor and monitor lookup, placement, show, then the summon
// script. quit exits with code 0 and logs nothing.
TEST(TrayMenu, ToggleSummonsQuitExitsWithZeroOthersDoNothing) {
  struct Row {
    const char* id;
    Log log;
    std::optional<int> exit_code;
  };
  const Row rows[] = {
      {"toggle",
       {"is_visible", "cursor_position", "current_monitor", "available_monitors", "outer_size",
        "set_position 18,18", "show", kSummon},
       std::nullopt},
      {"quit", {}, 0},
      {"Toggle", {}, std::nullopt},
      {"quit ", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    auto app = runtime();
    vornell::handle_tray_menu(app, host::MenuEvent{row.id});
    EXPECT_EQ(app->log, row.log) << '"' << row.id << '"';
    EXPECT_EQ(app->exit_code, row.exit_code) << '"' << row.id << '"';
  }
}

// Only a Pressed event summons. A release, another shortcut, or the primary's id paired with other
// modifiers leaves the log empty, so the handler compares the whole shortcut and not just its id.
TEST(HandleShortcut, OnlyPressesOfTheTwoShortcutsSummon) {
  using namespace host::modifiers;
  struct Row {
    const char* name;
    host::Shortcut shortcut;
    host::ShortcutState state;
    bool summons;
  };
  host::Shortcut forged = vornell::primary_shortcut;
  forged.mods = kControl | kAlt;  // the primary's id, other modifiers
  const Row rows[] = {
      {"primary pressed", vornell::primary_shortcut, host::ShortcutState::Pressed, true},
      {"primary released", vornell::primary_shortcut, host::ShortcutState::Released, false},
      {"secondary pressed", vornell::secondary_shortcut, host::ShortcutState::Pressed, true},
      {"secondary released", vornell::secondary_shortcut, host::ShortcutState::Released, false},
      {"another shortcut", host::make_shortcut(kControl | kAlt, host::keys::kSpace),
       host::ShortcutState::Pressed, false},
      {"same id, other modifiers", forged, host::ShortcutState::Pressed, false},
  };
  for (const Row& row : rows) {
    auto app = runtime();
    vornell::handle_shortcut(app, row.shortcut, host::ShortcutEvent{row.shortcut.id, row.state});
    EXPECT_EQ(!app->log.empty() && app->log.back() == kSummon, row.summons) << row.name;
    if (!row.summons) {
      EXPECT_TRUE(app->log.empty()) << row.name;
    }
  }
}

// The id packs modifiers and key as mods << 16 plus key.
TEST(HandleShortcut, ConstantsUseTheHotkeyServiceEncoding) {
  EXPECT_EQ(vornell::primary_shortcut.mods, 0x208u);
  EXPECT_EQ(vornell::secondary_shortcut.mods, 0x2200u);
  EXPECT_EQ(vornell::primary_shortcut.key, 0x3eu);
  EXPECT_EQ(vornell::primary_shortcut.id, (0x208u << 16) + 0x3e);
}

}  // namespace

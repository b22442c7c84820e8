#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes.h"
#include "main/summon.h"

namespace {

using Log = std::vector<std::string>;

const std::string kSummon = "eval window.dispatchEvent(new Event('quillbrae:summon'))";
const std::string kFinish = "eval window.dispatchEvent(new Event('quillbrae:finish'))";

host::Monitor monitor(int32_t x, int32_t y, uint32_t width, uint32_t height, double scale) {
  host::Monitor m;
  m.name = "test";
  m.position = {x, y};
  m.size = {width, height};
  m.scale_factor = scale;
  // The work area never bounds the placement: make it small enough to show if it did.
  m.work_area_position = {x + 100, y + 100};
  m.work_area_size = {10, 10};
  return m;
}

struct PlacementRow {
  const char* name;
  host::Monitor monitor;                 // the window's, where it was last shown
  std::vector<host::Monitor> elsewhere;  // the display's other monitors
  std::optional<host::PhysicalSize> widget;  // none: the size query fails
  host::CursorPosition pointer;
  host::PhysicalPosition placed;
};

TEST(SummonOrFinish, PlacesTheHiddenWidgetBesideThePointerInsideThePointersMonitor) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const host::PhysicalSize widget{320, 206};
  // Two monitors of 960 x 1080 side by side; a second one less high leaves a corner of the
  // desktop on no monitor.
  const host::Monitor left = monitor(0, 0, 960, 1080, 1), right = monitor(960, 0, 960, 1080, 1);
  const host::Monitor low = monitor(960, 0, 960, 720, 1);
  const PlacementRow rows[] = {
      {"offset is 18 points at scale 2", monitor(0, 0, 2880, 1800, 2), {}, host::PhysicalSize{640, 412},
       {1000, 500}, {1036, 536}},
      {"clamped at the bottom-right corner", monitor(0, 0, 2880, 1800, 2), {},
       host::PhysicalSize{640, 412}, {2800, 1790}, {2240, 1388}},
      {"negative coordinates truncate toward zero", monitor(-1920, 0, 1920, 1080, 1), {}, widget,
       {-1000.6, 10.4}, {-982, 28}},
      {"size query fails: 300 x 176 bounds it", monitor(0, 0, 1440, 900, 1), {}, std::nullopt,
       {1430, 890}, {1140, 724}},
      {"pointer on no monitor: the window's own bounds it", monitor(0, 0, 1440, 900, 1), {}, widget,
       {-500, 300}, {0, 318}},
      {"widget larger than the monitor: its top-left corner", monitor(0, 0, 1440, 900, 1), {},
       host::PhysicalSize{1600, 1000}, {700, 400}, {0, 0}},
      {"fractional scale", monitor(0, 0, 1920, 1080, 1.5), {}, host::PhysicalSize{480, 309},
       {100.9, 200.2}, {127, 227}},
      {"beyond the 32-bit range: saturates", monitor(2147483000, 0, 4294967295u, 1080, 1), {}, widget,
       {1e12, 0}, {std::numeric_limits<int32_t>::max(), 18}},
      {"not a number: 0", monitor(-50, -50, 1920, 1080, 1), {}, widget, {kNaN, kNaN}, {0, 0}},
      {"pointer on the second monitor: the widget follows it", left, {right}, widget, {1500, 300},
       {1518, 318}},
      {"clamped at the second monitor's corner", left, {right}, widget, {1900, 1070}, {1600, 874}},
      {"clamped at the first monitor's edge, coming from the second", right, {left}, widget,
       {900, 500}, {640, 518}},
      {"a monitor left of the primary one", monitor(0, 0, 1440, 900, 1),
       {monitor(-1920, 0, 1920, 1080, 1)}, widget, {-500, 300}, {-482, 318}},
      {"the offset in the pointer's monitor's scale", monitor(0, 0, 1920, 1080, 1),
       {monitor(1920, 0, 2880, 1800, 2)}, host::PhysicalSize{640, 412}, {2000, 100}, {2036, 136}},
      {"a monitor's right edge belongs to the next one", left, {right}, widget, {960, 1079.5},
       {978, 874}},
      {"pointer in the corner that no monitor shows: the window's own", low, {left}, widget,
       {1500, 900}, {1518, 514}},
  };
  for (const PlacementRow& row : rows) {
    auto app = std::make_shared<fakes::FakeRuntime>();
    app->widget().monitor = row.monitor;
    app->widget().monitors = row.elsewhere;
    app->widget().monitors.push_back(row.monitor);
    app->widget().size = row.widget;
    app->widget().cursor = row.pointer;
    vornell::summon_or_finish(app);
    const Log expected = {"is_visible", "cursor_position", "current_monitor", "available_monitors",
                          "outer_size",
                          "set_position " + std::to_string(row.placed.x) + "," +
                              std::to_string(row.placed.y),
                          "show", kSummon};
    EXPECT_EQ(app->log, expected) << row.name;
    EXPECT_TRUE(app->widget().visible) << row.name;
  }
}

struct FailureRow {
  const char* name;
  void (*arrange)(fakes::FakeRuntime&);
  Log log;
};

TEST(SummonOrFinish, AbsorbsEveryFailureOnItsWay) {
  const Log placed = {"is_visible", "cursor_position", "current_monitor", "available_monitors",
                      "outer_size", "set_position 118,118"};
  const Log unplaced = {"is_visible", "cursor_position", "current_monitor", "available_monitors",
                        "show", kSummon};
  const Log pointerless = {"is_visible", "cursor_position", "current_monitor", "show", kSummon};
  auto then = [](Log log, std::initializer_list<std::string> more) {
    log.insert(log.end(), more);
    return log;
  };
  const FailureRow rows[] = {
      {"no window widget", [](auto& a) { a.windows.clear(); }, {}},
      {"visible widget: finish only", [](auto& a) { a.widget().visible = true; },
       {"is_visible", kFinish}},
      {"finish script fails", [](auto& a) { a.widget().visible = true; a.widget().fail_eval = true; },
       {"is_visible", kFinish}},
      {"visible widget without its page: hides", [](auto& a) {
         a.widget().visible = true;
         a.widget().loaded = false;
       }, {"is_visible", "hide", kFinish}},
      {"page query fails on a visible widget: finish", [](auto& a) {
         a.widget().visible = true;
         a.widget().fail_page_loaded = true;
       }, {"is_visible", kFinish}},
      {"hidden widget without its page: summons all the same", [](auto& a) {
         a.widget().loaded = false;
       }, then(placed, {"show", kSummon})},
      {"visibility query fails on a visible widget: summons", [](auto& a) {
         a.widget().visible = true;
         a.widget().fail_visible = true;
       }, then(placed, {"show", kSummon})},
      {"no pointer", [](auto& a) { a.widget().cursor.reset(); }, pointerless},
      {"no pointer, the window's monitor query fails", [](auto& a) {
         a.widget().cursor.reset();
         a.widget().fail_monitor = true;
       }, pointerless},
      {"window's monitor query fails: the pointer's bounds it", [](auto& a) {
         a.widget().fail_monitor = true;
       }, then(placed, {"show", kSummon})},
      {"window on no monitor: the pointer's bounds it", [](auto& a) { a.widget().monitor.reset(); },
       then(placed, {"show", kSummon})},
      {"monitor list fails: the window's bounds it", [](auto& a) { a.widget().fail_monitors = true; },
       then(placed, {"show", kSummon})},
      {"pointer on no monitor, the window on none", [](auto& a) {
         a.widget().monitors.clear();
         a.widget().monitor.reset();
       }, unplaced},
      {"monitor list and the window's monitor fail", [](auto& a) {
         a.widget().fail_monitors = true;
         a.widget().fail_monitor = true;
       }, unplaced},
      {"no pointer and no monitor", [](auto& a) { a.widget().cursor.reset(); a.widget().monitor.reset(); },
       pointerless},
      {"move fails", [](auto& a) { a.widget().fail_set_position = true; }, then(placed, {"show", kSummon})},
      {"show fails", [](auto& a) { a.widget().fail_show = true; }, then(placed, {"show", kSummon})},
      {"summon script fails", [](auto& a) { a.widget().fail_eval = true; }, then(placed, {"show", kSummon})},
  };
  for (const FailureRow& row : rows) {
    auto app = std::make_shared<fakes::FakeRuntime>();
    app->widget().monitor = monitor(0, 0, 1920, 1080, 1);
    app->widget().monitors = {*app->widget().monitor};
    app->widget().cursor = host::CursorPosition{100, 100};
    row.arrange(*app);
    vornell::summon_or_finish(app);
    EXPECT_EQ(app->log, row.log) << row.name;
  }
}

TEST(SummonOrFinish, VisibilityAloneDecidesEachTime) {
  auto app = std::make_shared<fakes::FakeRuntime>();
  app->widget().monitor = monitor(0, 0, 1920, 1080, 1);
  app->widget().cursor = host::CursorPosition{10, 10};
  for (int i = 0; i < 3; ++i) vornell::summon_or_finish(app);
  const Log expected = {"is_visible", "cursor_position", "current_monitor", "available_monitors",
                        "outer_size", "set_position 28,28", "show", kSummon,
                        "is_visible", kFinish,
                        "is_visible", kFinish};
  EXPECT_EQ(app->log, expected);
  EXPECT_TRUE(app->widget().visible);
}

// The window manager minimised the shown widget (or hid it for "show desktop"): nobody sees it,
// so a gesture summons it back beside the pointer instead of finishing an invisible take.
TEST(SummonOrFinish, AMinimisedWidgetIsSummonedBack) {
  auto app = std::make_shared<fakes::FakeRuntime>();
  app->widget().monitor = monitor(0, 0, 1920, 1080, 1);
  app->widget().cursor = host::CursorPosition{100, 200};
  app->widget().visible = true;
  app->widget().minimised = true;
  vornell::summon_or_finish(app);
  vornell::summon_or_finish(app);
  const Log expected = {"is_visible", "cursor_position", "current_monitor", "available_monitors",
                        "outer_size", "set_position 118,218", "show", kSummon,
                        "is_visible", kFinish};
  EXPECT_EQ(app->log, expected);
  EXPECT_FALSE(app->widget().minimised);
}

}  // namespace

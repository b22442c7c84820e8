#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "main/summon.h"
#include "main/tap.h"

namespace {

using Kind = host::KeyListenerEvent::Kind;
using host::ListenedKey;
using vornell::MonotonicInstant;
constexpr ListenedKey kLeft = ListenedKey::LeftControl;
constexpr ListenedKey kRight = ListenedKey::RightControl;
constexpr ListenedKey kOther = ListenedKey::Other;

// One reported event, or an input session of the program's own opening or closing, and what the
// monotonic clock reads at that moment, in milliseconds from an arbitrary origin.
struct Step {
  host::KeyListenerEvent event;
  double at_ms;
  enum class What { Event, SessionOpens, SessionCloses } what = What::Event;
};
Step down(ListenedKey key, double at_ms) { return {{Kind::KeyDown, key}, at_ms}; }
Step up(ListenedKey key, double at_ms) { return {{Kind::KeyUp, key}, at_ms}; }
Step mouse(Kind kind, double at_ms) { return {{kind}, at_ms}; }
Step session_opens(double at_ms) { return {{Kind::KeyDown}, at_ms, Step::What::SessionOpens}; }
Step session_closes(double at_ms) { return {{Kind::KeyDown}, at_ms, Step::What::SessionCloses}; }

// A fake application behind a handle, and a tap state on a clock that the test sets and counts.
struct Rig {
  std::shared_ptr<fakes::FakeRuntime> runtime = std::make_shared<fakes::FakeRuntime>();
  MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(1);
  int clock_reads = 0;
  vornell::ctrl_tap_state state{runtime, [this] {
                                  ++clock_reads;
                                  return now;
                                }};

  std::vector<std::unique_ptr<host::InputSession>> sessions;

  void run(const std::vector<Step>& steps) {
    const MonotonicInstant origin = MonotonicInstant{} + std::chrono::hours(1);
    for (const Step& step : steps) {
      now = origin + std::chrono::nanoseconds(std::llround(step.at_ms * 1e6));
      runtime->activity_now = now;
      switch (step.what) {
        case Step::What::Event: vornell::detect_ctrl_tap(state, step.event); break;
        case Step::What::SessionOpens:
          sessions.push_back(std::move(*runtime->input_session_new(host::InputSettings{})));
          break;
        case Step::What::SessionCloses:
          sessions.front()->input_session_close();
          sessions.erase(sessions.begin());
          break;
      }
    }
  }
};

// Every summon or finish begins by asking whether the widget is shown.
int summons(const fakes::FakeRuntime& runtime) {
  return static_cast<int>(std::count(runtime.log.begin(), runtime.log.end(), "is_visible"));
}

std::vector<std::string> scripts(const fakes::FakeRuntime& runtime) {
  std::vector<std::string> out;
  for (const std::string& entry : runtime.log)
    if (entry.starts_with("eval ")) out.push_back(entry.substr(5));
  return out;
}

struct TapRow {
  const char* name;
  std::vector<Step> steps;
  int taps;
  int clock_reads;  // only a press that starts a hold and a release that ends one read it
};

void check(const TapRow& row) {
  Rig rig;
  rig.run(row.steps);
  EXPECT_EQ(summons(*rig.runtime), row.taps) << row.name;
  EXPECT_EQ(rig.clock_reads, row.clock_reads) << row.name;
  // Every sequence ends with the Control keys up: back to waiting.
  EXPECT_FALSE(rig.state.ctrl_down) << row.name;
  EXPECT_FALSE(rig.state.ctrl_down_at.has_value()) << row.name;
  EXPECT_FALSE(rig.state.other_key_seen) << row.name;
}

TEST(CtrlTap, EventSequences) {
  const TapRow rows[] = {
      {"left Control tapped", {down(kLeft, 0), up(kLeft, 120)}, 1, 2},
      {"right Control tapped", {down(kRight, 0), up(kRight, 90)}, 1, 2},
      {"held 400.9 ms: 400 whole milliseconds", {down(kLeft, 0), up(kLeft, 400.9)}, 1, 2},
      {"held 401.0 ms", {down(kLeft, 0), up(kLeft, 401.0)}, 0, 2},
      {"held two seconds", {down(kLeft, 0), up(kLeft, 2000)}, 0, 2},
      {"Control+Shift+Space: the shortcut's Control release makes no second summon",
       {down(kLeft, 0), down(kOther, 20), down(kOther, 40), up(kOther, 60), up(kOther, 70),
        up(kLeft, 80)},
       0, 2},
      {"Control with a letter, the letter released last",
       {down(kRight, 0), down(kOther, 30), up(kRight, 60), up(kOther, 70)}, 0, 2},
      {"a key held before Control and released during the hold",
       {down(kOther, 0), down(kLeft, 100), up(kOther, 150), up(kLeft, 250)}, 1, 2},
      {"clicks, moves and wheel steps during the hold",
       {down(kLeft, 0), mouse(Kind::ButtonDown, 10), mouse(Kind::MouseMove, 20),
        mouse(Kind::ButtonUp, 30), mouse(Kind::Wheel, 40), up(kLeft, 400)},
       1, 2},
      {"right Control inside a left hold ends it; the left release finds no press",
       {down(kLeft, 0), down(kRight, 100), up(kRight, 300), up(kLeft, 350)}, 1, 2},
      {"a second Control press leaves the hold timed from the first",
       {down(kLeft, 0), down(kRight, 300), down(kRight, 390), up(kRight, 450)}, 0, 2},
      {"the clock reads earlier at the release than at the press",
       {down(kLeft, 500), up(kLeft, 100)}, 1, 2},
      {"two quick taps post two tasks",
       {down(kLeft, 0), up(kLeft, 50), down(kRight, 80), up(kRight, 130)}, 2, 4},
      {"releases without a press", {up(kLeft, 0), up(kRight, 10)}, 0, 0},
      {"a spoiled hold does not spoil the next one",
       {down(kLeft, 0), down(kOther, 10), up(kOther, 20), up(kLeft, 30), down(kLeft, 40),
        up(kLeft, 90)},
       1, 4},
  };
  for (const TapRow& row : rows) check(row);
}

// X11 marks no key event as synthetic: what the program's own input sessions send reaches the
// listener like the user's keys, until shortly after the session has closed.
TEST(CtrlTap, TheProgramsOwnKeystrokesAreNotTaps) {
  const TapRow rows[] = {
      {"a failed paste: the session's Control, released as it closes",
       {session_opens(0), down(kLeft, 20), session_closes(40), up(kLeft, 45)}, 0, 0},
      {"the session's Control, released while it is open",
       {session_opens(0), down(kLeft, 20), up(kLeft, 40), session_closes(60)}, 0, 0},
      {"a press just inside the delivery margin",
       {session_opens(0), session_closes(40), down(kLeft, 239), up(kLeft, 300)}, 0, 0},
      {"the user's tap once the margin has passed",
       {session_opens(0), session_closes(40), down(kLeft, 240), up(kLeft, 300)}, 1, 2},
      {"the session's keys inside the user's hold do not spoil it",
       {down(kLeft, 0), session_opens(10), down(kOther, 20), up(kOther, 40), session_closes(50),
        up(kLeft, 300)},
       1, 2},
      {"a Control release among the session's keys ends the hold: the next tap is timed anew",
       {down(kLeft, 0), session_opens(10), up(kLeft, 50), session_closes(60), down(kLeft, 400),
        up(kLeft, 450)},
       1, 3},
      {"an erase's session and then a paste's: the second keeps the margin open",
       {session_opens(0), session_closes(10), session_opens(20), down(kRight, 250),
        session_closes(260), up(kRight, 300)},
       0, 0},
  };
  for (const TapRow& row : rows) check(row);
}

TEST(CtrlTap, TheFirstTapSummonsTheHiddenWidgetAndTheSecondFinishes) {
  Rig rig;
  rig.run({down(kLeft, 0), up(kLeft, 50), down(kLeft, 100), up(kLeft, 150)});
  EXPECT_EQ(scripts(*rig.runtime), (std::vector<std::string>{std::string(vornell::summon_script),
                                                             std::string(vornell::finish_script)}));
}

TEST(CtrlTap, AFailedPostIsDroppedWithItsHandle) {
  Rig rig;
  rig.runtime->loop_ended = true;
  const long handles = rig.runtime.use_count();
  rig.run({down(kLeft, 0), up(kLeft, 50)});
  EXPECT_EQ(summons(*rig.runtime), 0);
  EXPECT_EQ(rig.runtime.use_count(), handles);
  EXPECT_FALSE(rig.state.ctrl_down);
}

// Captures what the code under test writes to std::cerr.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

TEST(KeyListener, RunsTheDetectorAndReportsOnlyAFailure) {
  struct Row {
    const char* name;
    std::optional<std::string> error;
    const char* notice;
  };
  const Row rows[] = {
      {"listening ends", std::nullopt, ""},
      {"no connection", "connection", "Vornell: global key listener failed: connection\n"},
      {"no selection", "XInput 2 selection",
       "Vornell: global key listener failed: XInput 2 selection\n"},
  };
  for (const Row& row : rows) {
    auto runtime = std::make_shared<fakes::FakeRuntime>();
    runtime->listened = {{Kind::KeyDown, kLeft}, {Kind::KeyUp, kLeft}};
    runtime->listen_error = row.error;
    CerrCapture err;
    vornell::run_key_listener(runtime);
    EXPECT_EQ(err.text(), row.notice) << row.name;
    EXPECT_EQ(runtime->listen_calls, 1) << row.name;
    EXPECT_EQ(summons(*runtime), 1) << row.name;
    // The thread's handle and the tap's clone are gone once the listener returns.
    EXPECT_EQ(runtime.use_count(), 1) << row.name;
  }
}

}  // namespace

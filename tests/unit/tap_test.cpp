#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "host/synthetic_keys.h"
#include "main/summon.h"
#include "main/tap.h"

namespace {

using Kind = host::KeyListenerEvent::Kind;
using host::ListenedKey;
using host::SyntheticKey;
using vornell::MonotonicInstant;

// Keyboards and key codes as an X server numbers them: the XTEST keyboard, through which the
// program's keys and a tool's (xdotool) go, and a physical keyboard.
constexpr uint32_t kXTest = 5;
constexpr uint32_t kKeyboard = 7;
constexpr uint32_t kLeftControl = 37, kRightControl = 105, kShift = 50, kLetter = 38,
                   kInsert = 118, kLeftArrow = 113, kBackspace = 22;
constexpr ListenedKey kLeft = ListenedKey::LeftControl;
constexpr ListenedKey kRight = ListenedKey::RightControl;
constexpr ListenedKey kOther = ListenedKey::Other;

uint32_t code_of(ListenedKey key) {
  return key == kLeft ? kLeftControl : key == kRight ? kRightControl : kLetter;
}
ListenedKey identify(uint32_t code) {
  return code == kLeftControl ? kLeft : code == kRightControl ? kRight : kOther;
}

// What happens at one moment, in milliseconds from an arbitrary origin on the monotonic clock: a
// key event of the user's, or of the program's own (written down by its session and then
// delivered, or written down and dropped by the server), a session's fence, or a mouse event.
struct Step {
  enum class What { User, Own, OwnLost, Fence, Mouse } what;
  double at_ms;
  SyntheticKey key{};
  Kind mouse = Kind::MouseMove;
};
Step down(ListenedKey key, double at_ms, uint32_t device = kXTest) {
  return {Step::What::User, at_ms, {device, code_of(key), true}};
}
Step up(ListenedKey key, double at_ms, uint32_t device = kXTest) {
  return {Step::What::User, at_ms, {device, code_of(key), false}};
}
Step mouse(Kind kind, double at_ms) { return {Step::What::Mouse, at_ms, {}, kind}; }

// The events of one input session from `at_ms` on, 20 ms apart: the user's `held` keys released
// on their keyboards, `keys` through the XTEST keyboard (a code with its direction), the held
// keys pressed again, then the fence. `lost` names the index of an event that the server drops.
std::vector<Step> session(double at_ms, std::vector<std::pair<uint32_t, bool>> keys,
                          std::vector<SyntheticKey> held = {}, std::optional<size_t> lost = {}) {
  std::vector<SyntheticKey> sent;
  for (SyntheticKey key : held) sent.push_back({key.device, key.keycode, false});
  for (auto [code, press] : keys) sent.push_back({kXTest, code, press});
  for (SyntheticKey key : held) sent.push_back({key.device, key.keycode, true});
  std::vector<Step> steps;
  for (size_t i = 0; i < sent.size(); ++i)
    steps.push_back({i == lost ? Step::What::OwnLost : Step::What::Own, at_ms + 20.0 * i, sent[i]});
  steps.push_back({Step::What::Fence, at_ms + 20.0 * sent.size()});
  return steps;
}
std::vector<std::pair<uint32_t, bool>> click(uint32_t code) { return {{code, true}, {code, false}}; }
std::vector<std::pair<uint32_t, bool>> operator+(std::vector<std::pair<uint32_t, bool>> a,
                                                const std::vector<std::pair<uint32_t, bool>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The paste keystroke, Shift+Insert.
const auto kPaste = std::vector<std::pair<uint32_t, bool>>{{kShift, true}} + click(kInsert) +
                    std::vector<std::pair<uint32_t, bool>>{{kShift, false}};
// Three characters selected and deleted.
const auto kErase3 = std::vector<std::pair<uint32_t, bool>>{{kShift, true}} + click(kLeftArrow) +
                     click(kLeftArrow) + click(kLeftArrow) +
                     std::vector<std::pair<uint32_t, bool>>{{kShift, false}} + click(kBackspace);

// Several sequences as one, in the order of their moments (a stable merge).
std::vector<Step> merged(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::stable_sort(all.begin(), all.end(), [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
  return all;
}

// A fake application behind a handle, a tap state on a clock that the test sets and counts, and
// the ledger that the sessions fill; events reach the detector as the key listener hands them
// on, without the ones that the ledger names as the program's.
struct Rig {
  std::shared_ptr<fakes::FakeRuntime> runtime = std::make_shared<fakes::FakeRuntime>();
  MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(1);
  int clock_reads = 0;
  vornell::ctrl_tap_state state{runtime, [this] {
                                  ++clock_reads;
                                  return now;
                                }};
  host::SyntheticKeyLedger ledger;
  Rig() { ledger.open(1); }

  void deliver(const SyntheticKey& key) {
    if (ledger.take(key)) return;
    vornell::detect_ctrl_tap(state, {key.press ? Kind::KeyDown : Kind::KeyUp, identify(key.keycode)});
  }

  void run(const std::vector<Step>& steps) {
    const MonotonicInstant origin = MonotonicInstant{} + std::chrono::hours(1);
    for (const Step& step : steps) {
      now = origin + std::chrono::nanoseconds(std::llround(step.at_ms * 1e6));
      switch (step.what) {
        case Step::What::User: deliver(step.key); break;
        case Step::What::Own:
          ledger.record(step.key);
          deliver(step.key);
          break;
        case Step::What::OwnLost: ledger.record(step.key); break;
        case Step::What::Fence: ledger.pass(ledger.recorded()); break;
        case Step::What::Mouse: vornell::detect_ctrl_tap(state, {step.mouse}); break;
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
      {"moves during the hold", {down(kLeft, 0), mouse(Kind::MouseMove, 20), up(kLeft, 400)}, 1, 2},
      // Control+click opens a link in a new tab, Control+wheel zooms, Control held over a drop
      // copies: a gesture with the mouse, not a lone tap.
      {"a click during the hold",
       {down(kLeft, 0), mouse(Kind::ButtonDown, 10), mouse(Kind::ButtonUp, 30), up(kLeft, 100)}, 0, 2},
      {"a wheel step during the hold", {down(kLeft, 0), mouse(Kind::Wheel, 40), up(kLeft, 100)}, 0, 2},
      {"a drag's drop during the hold",
       {mouse(Kind::ButtonDown, 0), mouse(Kind::MouseMove, 50), down(kRight, 100),
        mouse(Kind::MouseMove, 150), mouse(Kind::ButtonUp, 200), up(kRight, 250)},
       0, 2},
      {"a click before the hold", {mouse(Kind::ButtonDown, 0), mouse(Kind::ButtonUp, 30),
                                   down(kLeft, 40), up(kLeft, 100)}, 1, 2},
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

// X11 marks no key event as synthetic: the program's own keys reach the listener like the
// user's, through the same keyboards (a tool such as xdotool sends through the XTEST keyboard as
// the program does), and the listener leaves out exactly what the sessions wrote down. A session
// lets go of the Control key that the user holds for its keys and presses it again afterwards.
TEST(CtrlTap, TheProgramsOwnKeysNeitherMakeNorSpoilTaps) {
  const SyntheticKey left_on_keyboard{kKeyboard, kLeftControl, true};
  const TapRow rows[] = {
      {"a user's tap during an insert", merged({session(160, kPaste), {down(kLeft, 185), up(kLeft, 230)}}),
       1, 2},
      {"a user's tap on a keyboard during a replacement's erase, and one during its paste",
       merged({session(160, kErase3), session(460, kPaste),
               {down(kRight, 250, kKeyboard), up(kRight, 300, kKeyboard), down(kLeft, 480),
                up(kLeft, 560)}}),
       2, 4},
      {"a user's letter during an insert spoils the user's tap",
       merged({session(160, kPaste), {down(kLeft, 170), down(kOther, 200), up(kOther, 210),
                                      up(kLeft, 260)}}),
       0, 2},
      {"typing while the user holds Control: the hold is the user's, a tap",
       merged({{down(kLeft, 0, kKeyboard)}, session(50, click(kLetter) + click(kLetter), {left_on_keyboard}),
               {up(kLeft, 200, kKeyboard)}}),
       1, 2},
      {"an insert while the user holds Control: the hold lasts the insert, no tap",
       merged({{down(kLeft, 0, kKeyboard)}, session(160, kPaste, {left_on_keyboard}),
               {up(kLeft, 520, kKeyboard)}}),
       0, 2},
      {"a replacement's two sessions around a held Control: no tap from their release and press",
       merged({{down(kLeft, 0, kKeyboard)}, session(160, kErase3, {left_on_keyboard}),
               session(460, kPaste, {left_on_keyboard}), {up(kLeft, 700, kKeyboard)}}),
       0, 2},
      // The user let go and pressed again before the session's press, which the server then
      // drops; the session's fence keeps it from taking the user's next press for its own.
      {"a press that the server drops does not swallow the user's next one",
       merged({{down(kLeft, 0, kKeyboard)}, session(10, {}, {left_on_keyboard}, 1),
               {up(kLeft, 15, kKeyboard), down(kLeft, 25, kKeyboard), up(kLeft, 100, kKeyboard),
                down(kLeft, 200, kKeyboard), up(kLeft, 250, kKeyboard)}}),
       3, 6},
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

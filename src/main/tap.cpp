#include "tap.h"

#include <ratio>
#include <string>
#include <type_traits>

#include "host/diagnostics.h"
#include "summon.h"

namespace vornell {
namespace {

using Kind = host::KeyListenerEvent::Kind;

bool is_control(host::ListenedKey key) { return key != host::ListenedKey::Other; }

// The hold's length in whole milliseconds; a clock that went backwards gives 0. The difference
// is taken in unsigned arithmetic, where it is exact for any two readings with `to` later.
uint64_t whole_ms_between(MonotonicInstant from, MonotonicInstant to) {
  static_assert(std::is_same_v<MonotonicClock::period, std::nano>);
  if (to <= from) return 0;
  const uint64_t ns = static_cast<uint64_t>(to.time_since_epoch().count()) -
                      static_cast<uint64_t>(from.time_since_epoch().count());
  return ns / 1'000'000;
}

void reset(ctrl_tap_state& state) {
  state.ctrl_down_at.reset();
  state.ctrl_down = false;
  state.other_key_seen = false;
}

void end_hold(ctrl_tap_state& state) {
  const bool short_hold =
      state.ctrl_down_at && whole_ms_between(*state.ctrl_down_at, state.now()) <= tap_max_ms;
  const bool was_down = state.ctrl_down;
  const bool spoiled = state.other_key_seen;
  reset(state);
  if (!short_hold || !was_down || spoiled) return;

  // A failed post (the event loop has ended) releases the task and its clone; nobody is told.
  (void)state.app_handle->post_to_main_thread(
      [clone = state.app_handle]() mutable { summon_from_tap(std::move(clone)); });
}

}  // namespace

void detect_ctrl_tap(ctrl_tap_state& state, const host::KeyListenerEvent& event) {
  switch (event.kind) {
    case Kind::KeyDown:
      if (is_control(event.key)) {
        // A second Control press, or a repeat, leaves the first press's time standing.
        if (state.ctrl_down) return;
        state.ctrl_down_at = state.now();
        state.ctrl_down = true;
        state.other_key_seen = false;
      } else if (state.ctrl_down) {
        state.other_key_seen = true;
      }
      return;
    case Kind::KeyUp:
      // Only presses spoil a hold: a key that was down before Control may come up during it.
      if (is_control(event.key)) end_hold(state);
      return;
    case Kind::ButtonDown:
    case Kind::ButtonUp:
    case Kind::Wheel:
      // Control with a click, a drop or a wheel step is a gesture of its own (a link opened in a
      // new tab, a copy instead of a move, a zoom), not a lone tap.
      if (state.ctrl_down) state.other_key_seen = true;
      return;
    case Kind::MouseMove:
      return;
  }
}

void summon_from_tap(host::AppHandle app_handle) { summon_or_finish(app_handle); }

void run_key_listener(host::AppHandle app_handle) {
  ctrl_tap_state state(std::move(app_handle));
  host::Runtime& runtime = *state.app_handle;
  const host::Outcome listened = runtime.listen_keys(
      [&state](const host::KeyListenerEvent& event) { detect_ctrl_tap(state, event); });
  if (!listened) {
    host::report(std::string(listener_failed_notice) + listened.error());
  }
}

}  // namespace vornell

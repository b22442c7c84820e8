// Tap-to-dictate: a short, lone tap of either Control key summons or finishes the widget, as the
// global shortcuts do. The key listener's thread runs `run_key_listener` for the life of the
// process and hands each recognised tap to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "host/app.h"

namespace vornell {

// The longest hold of a Control key, in whole milliseconds, that still counts as a tap.
inline constexpr uint64_t tap_max_ms = 400;

// The notice of a failed listener, before the listener's error; one diagnostic line (host::report).
inline constexpr std::string_view listener_failed_notice = "global key listener failed: ";

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// What `detect_ctrl_tap` remembers between events. Only the listener's thread touches it.
struct ctrl_tap_state {
  explicit ctrl_tap_state(host::AppHandle handle,
                          std::function<MonotonicInstant()> clock = MonotonicClock::now)
      : app_handle(std::move(handle)), now(std::move(clock)) {}

  host::AppHandle app_handle;  // cloned for each posted tap
  std::optional<MonotonicInstant> ctrl_down_at;
  bool ctrl_down = false;
  bool other_key_seen = false;  // or a mouse button or the wheel
  std::function<MonotonicInstant()> now;  // the monotonic clock
};

// The listener's callback, for every reported event, on the listener's thread: the user's own,
// the listener leaves out the program's. Returns at once for buttons, moves and wheel steps; only
// a recognised tap allocates (the task it posts).
void detect_ctrl_tap(ctrl_tap_state& state, const host::KeyListenerEvent& event);

// The main-thread task of one tap: summons or finishes with the handle it owns, then lets it go.
void summon_from_tap(host::AppHandle app_handle);

// The body of the key listener's thread; returns only when listening has ended, after printing
// the notice of a failure.
void run_key_listener(host::AppHandle app_handle);

}  // namespace vornell

#include "summon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "configuration.h"

namespace vornell {
namespace {

// Truncation toward zero, saturating at the ends of the range; not-a-number gives 0.
int32_t to_int32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (value <= kMin) return std::numeric_limits<int32_t>::min();
  if (value >= kMax) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// One axis of the placement: pointer plus offset, kept so that the widget starts on the monitor
// and, where it fits, ends on it too. A widget larger than the monitor sits at its near edge.
int32_t place_axis(double pointer, double offset, int32_t origin, uint32_t extent, uint32_t size) {
  const double min = static_cast<double>(origin);
  const double max =
      std::max(static_cast<double>(extent) + static_cast<double>(origin) - static_cast<double>(size), min);
  double at = pointer + offset;
  if (at < min) at = min;
  if (at > max) at = max;
  return to_int32(at);
}

// The first monitor whose whole rectangle holds the point (mirrored monitors overlap).
std::optional<host::Monitor> monitor_holding(const std::vector<host::Monitor>& monitors,
                                             const host::CursorPosition& point) {
  auto holds = [](double at, int32_t origin, uint32_t extent) {
    return at >= origin && at < static_cast<double>(origin) + static_cast<double>(extent);
  };
  for (const host::Monitor& monitor : monitors)
    if (holds(point.x, monitor.position.x, monitor.size.width) &&
        holds(point.y, monitor.position.y, monitor.size.height))
      return monitor;
  return std::nullopt;
}

void place(host::Window& window, const host::CursorPosition& pointer, const host::Monitor& monitor) {
  auto outer = window.outer_size();
  const host::PhysicalSize size = outer ? *outer : fallback_window_size;
  const double offset = monitor.scale_factor * cursor_offset;
  const host::PhysicalPosition position{
      place_axis(pointer.x, offset, monitor.position.x, monitor.size.width, size.width),
      place_axis(pointer.y, offset, monitor.position.y, monitor.size.height, size.height)};
  (void)window.set_position(position);
}

}  // namespace

void summon_or_finish(const host::AppHandle& app_handle) {
  host::Window* window = app_handle->find_window(kWidgetLabel);
  if (!window) return;

  // A failed visibility query counts as hidden.
  if (auto visible = window->is_visible(); visible && *visible) {
    // A page that is not there cannot finish anything, nor hide its window: the gesture hides
    // the widget instead, which either waits for its page to reach the screen or shows blank
    // after its web process was lost while shown. A failed query counts as loaded. The finish
    // still goes to the page, which gets it once loaded, so that a summon it has not yet seen
    // does not start a take in a hidden widget.
    if (auto loaded = window->page_loaded(); loaded && !*loaded) {
      (void)window->hide();
      (void)window->eval(finish_script);
      return;
    }
    (void)window->eval(finish_script);
    return;
  }

  // Both are asked, whatever the first one answers.
  auto pointer = window->cursor_position();
  auto current = window->current_monitor();
  if (pointer) {
    // The widget comes up on the monitor the user is looking at, the pointer's. The window's
    // own monitor, asked while it is hidden, is where it was last shown: it bounds the placement
    // only when the pointer is on no monitor.
    std::optional<host::Monitor> bounds;
    if (auto all = window->available_monitors()) bounds = monitor_holding(*all, *pointer);
    if (!bounds && current) bounds = *current;
    if (bounds) place(*window, *pointer, *bounds);
  }
  (void)window->show();
  (void)window->eval(summon_script);
}

}  // namespace vornell

#pragma once

#include <string_view>

#include "host/app.h"

namespace vornell {

// Distance of the widget's top-left corner to the right of and below the pointer, in points of
// the monitor that bounds the placement.
inline constexpr double cursor_offset = 18;
// The widget's size assumed when its outer size cannot be read, in physical pixels.
inline constexpr host::PhysicalSize fallback_window_size{300, 176};

inline constexpr std::string_view summon_script =
    "window.dispatchEvent(new Event('quillbrae:summon'))";
inline constexpr std::string_view finish_script =
    "window.dispatchEvent(new Event('quillbrae:finish'))";

// A hidden widget is placed beside the pointer, inside the pointer's monitor (the widget's own
// when the pointer is on none), shown without a focus request and told to start
// ("quillbrae:summon"); a visible one is told to finish ("quillbrae:finish") and left alone.
// Main thread only. Never fails: every failure on the way is absorbed.
void summon_or_finish(const host::AppHandle& app_handle);

}  // namespace vornell

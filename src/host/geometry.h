// One desktop coordinate space in physical pixels, origin at the primary display's top-left
// corner, y growing downward. Backends convert their own logical coordinates into it.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;  // physical pixels per logical pixel
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
};

// 8-bit RGBA, row by row from the top-left corner. The pixels are borrowed constant data.
struct Image {
  const uint8_t* rgba = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace host

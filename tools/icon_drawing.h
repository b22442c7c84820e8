#pragma once

#include <cstdint>
#include <vector>

// The application's icon: a cream-white table microphone on the brand colour, drawn on a
// 32-unit grid and rendered at any pixel size, opaque RGBA, row by row from the top-left.
std::vector<uint8_t> draw_icon(int size);

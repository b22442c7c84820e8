// Constant data that the build generates from ui/ and tools/icon_drawing.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "host/assets.h"

namespace vornell {

extern const std::span<const host::AssetEntry> asset_table;
extern const std::span<const std::string_view> script_hashes;
extern const uint8_t default_icon_rgba[4096];

}  // namespace vornell

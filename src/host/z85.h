#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace host {

// Z85 (ZeroMQ RFC 32): every 4 bytes, read big-endian, become 5 characters, most significant
// first. The input length must be a multiple of 4.
std::optional<std::string> z85_encode(std::span<const uint8_t> bytes);

}  // namespace host

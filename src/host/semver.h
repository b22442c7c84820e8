#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace host {

// A semantic version (semver.org 2.0.0).
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, without the leading '-'
  std::string build;  // build metadata, without the leading '+'
  bool operator==(const SemVer&) const = default;
};

Result<SemVer> parse_semver(std::string_view text);

}  // namespace host

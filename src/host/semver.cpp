/*
 * Parses semantic version text into three numbers, a pre-release and build metadata, and answers
 * the first failure it meets as text. Build metadata after the first '+' is split off first. The
 * pre-release after the first '-' is then taken from what remains, so a '-' inside the metadata
 * stays in the metadata. The core left over must then be exactly three dot-separated numbers.
 */
#include "semver.h"

#include <charconv>

namespace host {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Only digits pass, and no leading zero unless the part is a lone "0", so from_chars can then fail
// only on overflow, e.g. "18446744073709551616".
Result<uint64_t> numeric(std::string_view part, std::string_view what) {
  if (part.empty()) return fail("empty " + std::string(what) + " version number");
  for (char c : part)
    if (!is_digit(c)) return fail("invalid character in " + std::string(what) + " version number");
  if (part.size() > 1 && part[0] == '0')
    return fail("invalid leading zero in " + std::string(what) + " version number");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
  return value;
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
Outcome identifiers(std::string_view text, bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  size_t start = 0;
  // Checks each dot-separated segment in turn; an empty one, as in "rc..1" or a trailing dot,
  // fails.
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return fail("empty identifier segment in " + std::string(what));
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return fail("unexpected character in " + std::string(what));
      all_digits = all_digits && is_digit(c);
    }
    // Leading zeros fail only in all-digit pre-release identifiers: "01" fails, while "0a" and a
    // build "01" pass.
    if (pre && all_digits && id.size() > 1 && id[0] == '0')
      return fail("invalid leading zero in pre-release identifier");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (auto ok = identifiers(v.build, false); !ok) return std::unexpected(ok.error());
    core = core.substr(0, plus);
  }
  // The search covers only the core left after the '+' split, so "1.0.0+a-b" has no pre-release.
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (auto ok = identifiers(v.pre, true); !ok) return std::unexpected(ok.error());
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      core.find('.', d2 + 1) != std::string_view::npos)
    return fail("version must have exactly three numeric parts: major.minor.patch");
  auto major = numeric(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = numeric(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = numeric(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace host

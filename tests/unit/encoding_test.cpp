/*
 * Checks the Z85 encoder and the semantic version parser against fixed inputs, including texts
 * that each one must refuse.
 */
#include <gtest/gtest.h>

#include "host/semver.h"
#include "host/z85.h"

namespace {

TEST(Z85, MatchesTheRfcVectorAndEncodesWholeGroupsOnly) {
  const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // Z85 turns each 4 bytes into 5 characters, so 8 bytes give 10 and 16 give 20; a length that is
  // not a multiple of 4 gives no result.
  EXPECT_EQ(host::z85_encode(hello), "HelloWorld");
  const uint8_t extremes[] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(host::z85_encode(extremes), "00000%nSc0");
  uint8_t sixteen[16] = {};
  EXPECT_EQ(host::z85_encode(sixteen)->size(), 20u);
  const uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(host::z85_encode(three));
}

TEST(SemVer, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    host::SemVer v;
  };
  // The refusals cover missing and extra parts, leading zeros in numbers and in numeric
  // pre-release identifiers, empty identifiers or sections, surrounding space and a number too
  // large. Build metadata, unlike the rest, may start with a zero.
  const Case cases[] = {
      {"0.1.0", true, {0, 1, 0, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.2.3-alpha.1+build.5", true, {1, 2, 3, "alpha.1", "build.5"}},
      {"1.2.3+001", true, {1, 2, 3, "", "001"}},
      {"1.2.3-0a.x-y", true, {1, 2, 3, "0a.x-y", ""}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.x", false, {}},
      {" 1.2.3", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const Case& c : cases) {
    auto v = host::parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.v) << c.text;
    }
  }
}

}  // namespace

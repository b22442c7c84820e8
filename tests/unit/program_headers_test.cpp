// What the program's headers bring with them: the host's interfaces, and no JSON library, whose
// header alone preprocesses to some fifty thousand lines in every file that reaches it. The
// bridge's JSON stays in the host's own implementation.
#include <gtest/gtest.h>

#include "program_headers.h"  // every header of src/main, listed by the build

namespace {

TEST(ProgramHeaders, BringNoJsonLibrary) {
#if defined(INCLUDE_NLOHMANN_JSON_HPP_) || defined(INCLUDE_NLOHMANN_JSON_FWD_HPP_)
  constexpr bool json = true;
#else
  constexpr bool json = false;
#endif
  EXPECT_FALSE(json);
}

}  // namespace

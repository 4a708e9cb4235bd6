#include "common/ascii.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Ascii, CaseBlindComparisonAndLowering) {
  EXPECT_TRUE(equalsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoringCase("Upgrade", "Upgrades"));
  EXPECT_FALSE(equalsIgnoringCase("a-b", "a_b"));
  EXPECT_TRUE(equalsIgnoringCase("", ""));
  // Bytes past ASCII are compared as they are.
  EXPECT_FALSE(equalsIgnoringCase("\xc3\xa9", "\xc3\x89"));
  EXPECT_EQ(asciiLower("NoVNC.HTML \xc3\x89"), "novnc.html \xc3\x89");
}

TEST(Ascii, PercentDecode) {
  struct Case {
    const char* in;
    bool plusIsSpace;
    std::string want;
  } cases[] = {
      {"a%20b%2Fc", false, "a b/c"},
      {"%41%4a%4A", false, "AJJ"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%2541", false, "%41"},  // one pass only
      {"x%00y", false, std::string("x\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.want) << c.in;
}

}  // namespace
}  // namespace tarvo

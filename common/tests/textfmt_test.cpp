#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/textfmt.hpp"

using namespace tarvo;

TEST(TextFmt, Durations) {
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{600, "10m0s"}, {45, "45s"}, {3600, "1h0m0s"}, {0, "0s"}, {5, "5s"}, {3725, "1h2m5s"},
               {-90, "-1m30s"}, {INT64_MIN, "-2562047788015215h30m8s"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(c.s), c.want);
}

TEST(TextFmt, ListsQuotesAndUtf8) {
  EXPECT_EQ(listText({"a", "b"}), "[a b]");
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(quoted("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(validUtf8("ok\xc3\xa9"), "ok\xc3\xa9");
  EXPECT_EQ(validUtf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(validUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(trimSpace(" \t x y\n"), "x y");
}

TEST(Logger, LinePrefixAndSingleNewline) {
  std::string line = formatLogLine("[INIT] hello");
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes
  ASSERT_EQ(line.size(), 20 + 12 + 1);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "[INIT] hello\n");
  EXPECT_EQ(formatLogLine("x\n").substr(20), "x\n");
}

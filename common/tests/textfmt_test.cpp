#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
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

TEST(TextFmt, EscapeControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web-01", "web-01"},
      {"vm\n2026/01/01 00:00:00 [MASTER] forged", "vm\\n2026/01/01 00:00:00 [MASTER] forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("n\0x", 3), "n\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xc2\x85line \xc2\x9b" "2J", "next\\u0085line \\u009b2J"},  // C1 line break and CSI
      {"caf\xc3\xa9 \xc2\xa0 \\n \"q\"", "caf\xc3\xa9 \xc2\xa0 \\n \"q\""},  // printable text as it is
      {"cut\xc2", "cut\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

TEST(Logger, NamesFromOutsideNeverBreakTheLine) {
  tarvo::testing::LogCapture capture;
  logf("[MASTER-WARNING] Split-Brain prevented: ignored heartbeat for VM {} from node {}.",
       "evil\n2026/01/01 00:00:00 [MASTER] Node x set to MaintenanceMode: true", "n1\r");
  logLine("[WARNING] output ends with line feeds\r\n\n");
  const std::string sink = capture.text();
  ASSERT_EQ(std::count(sink.begin(), sink.end(), '\n'), 2) << sink;
  const std::string first = sink.substr(20, sink.find('\n') - 20);
  EXPECT_EQ(first,
            "[MASTER-WARNING] Split-Brain prevented: ignored heartbeat for VM evil\\n2026/01/01 00:00:00 [MASTER] "
            "Node x set to MaintenanceMode: true from node n1\\r.");
  EXPECT_EQ(sink.substr(sink.find('\n') + 21), "[WARNING] output ends with line feeds\n");
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  char path[] = "/tmp/tarvo-log-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  Logger& log = Logger::instance();
  log.setStdout(false);
  log.setFileDescriptor(fd);
  constexpr int kThreads = 8, kEach = 300;
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logf("[T{}] {} {}", t, i, filler);
    });
  for (auto& th : threads) th.join();
  log.closeFile();
  log.setStdout(true);

  std::ifstream in(path);
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_GT(line.size(), 20u) << line;
    const std::string msg = line.substr(20);
    ASSERT_EQ(msg.substr(msg.size() - filler.size()), filler) << line;
    seen.insert(msg.substr(0, msg.size() - filler.size()));
  }
  ::unlink(path);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

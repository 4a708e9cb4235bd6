#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/testing/recording_runner.hpp"
#include "tarvo-pki/tokens.hpp"

namespace tarvo::pki {
namespace {

TEST(Token, SixtyFourLowerHexDigitsAndLineFeed) {
  auto a = newTokenText();
  auto b = newTokenText();
  ASSERT_TRUE(a && b) << a.error() << b.error();
  ASSERT_EQ(a->size(), 65u);
  EXPECT_EQ(a->back(), '\n');
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_NE(*a, *b);
}

TEST(ScanToOption, LastValueCountsAndMissingValueIsAnError) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
    bool error;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{"extra", "words"}, std::nullopt, false},
      {{"--to", "a,b"}, "a,b", false},
      {{"x", "--to", "a", "y", "--to", "b"}, "b", false},
      {{"--to", "--to"}, "--to", false},
      {{"--to", ""}, "", false},
      {{"--to"}, std::nullopt, true},
      {{"--to", "a", "--to"}, "a", true},
  };
  for (const auto& c : cases) {
    ToOption o = scanToOption(c.args);
    EXPECT_EQ(!o.error.empty(), c.error);
    if (c.error) {
      EXPECT_EQ(o.error, "--to requires a value (a host, or a comma-separated list of hosts)");
    } else {
      EXPECT_EQ(o.value, c.value);
    }
  }
}

TEST(SplitHostList, TrimsAndSkipsEmptyEntries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitHostList(" node-a , ,  ,node-b "), (V{"node-a", "node-b"}));
  EXPECT_EQ(splitHostList("10.0.0.1"), (V{"10.0.0.1"}));
  EXPECT_EQ(splitHostList(",,"), V{});
  EXPECT_EQ(splitHostList("\tx\n,y"), (V{"x", "y"}));
}

using tarvo::testing::RecordingRunner;

TEST(Distribute, CopiesHostByHostAndReportsFailuresWithoutStopping) {
  RecordingRunner runner;
  // ssh to "down" fails; scp to "full" fails.
  runner.setScript([](const Command& c) -> std::optional<CommandResult> {
    const auto& argv = c.argv;
    if (argv[0] == "ssh" && argv[5] == "root@down")
      return RecordingRunner::exited(255, "ssh: connect to host down port 22: Connection refused");
    if (argv[0] == "scp" && argv.back() == "root@full:/etc/tarvo/")
      return RecordingRunner::exited(1, "scp: /etc/tarvo/boot.token: No space left on device");
    return std::nullopt;
  });

  std::ostringstream out, err;
  distribute({"node-a", "down", "full", "node-b"}, "/etc/tarvo", {"/etc/tarvo/boot.token"}, runner,
             out, err);

  std::vector<std::vector<std::string>> argvs;
  for (const auto& c : runner.calls()) {
    argvs.push_back(c.argv);
    EXPECT_TRUE(c.mergeOutput);
  }
  using V = std::vector<std::string>;
  auto ssh = [](const std::string& h) {
    return V{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "root@" + h, "mkdir -p '/etc/tarvo'"};
  };
  auto scp = [](const std::string& h) { return V{"scp", "-q", "/etc/tarvo/boot.token", "root@" + h + ":/etc/tarvo/"}; };
  EXPECT_EQ(argvs, (std::vector<V>{ssh("node-a"), scp("node-a"), ssh("down"), ssh("full"), scp("full"),
                                   ssh("node-b"), scp("node-b")}));
  EXPECT_EQ(out.str(),
            "Copying to root@node-a:/etc/tarvo/ ...\n"
            "  OK: /etc/tarvo/boot.token -> node-a:/etc/tarvo/\n"
            "Copying to root@down:/etc/tarvo/ ...\n"
            "Copying to root@full:/etc/tarvo/ ...\n"
            "Copying to root@node-b:/etc/tarvo/ ...\n"
            "  OK: /etc/tarvo/boot.token -> node-b:/etc/tarvo/\n");
  EXPECT_EQ(err.str(),
            "[ERROR] Could not reach root@down over SSH (check key-based access): exit status 255\n"
            "ssh: connect to host down port 22: Connection refused\n"
            "[ERROR] scp to full failed: exit status 1\n"
            "scp: /etc/tarvo/boot.token: No space left on device\n");
}

TEST(Distribute, JoinsSeveralFilesInOneScp) {
  RecordingRunner runner;
  std::ostringstream out, err;
  distribute({"h"}, "/d", {"/d/a", "/d/b"}, runner, out, err);
  ASSERT_EQ(runner.calls().size(), 2u);
  EXPECT_EQ(runner.calls()[1].argv, (std::vector<std::string>{"scp", "-q", "/d/a", "/d/b", "root@h:/d/"}));
  EXPECT_EQ(out.str(), "Copying to root@h:/d/ ...\n  OK: /d/a, /d/b -> h:/d/\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tarvo::pki

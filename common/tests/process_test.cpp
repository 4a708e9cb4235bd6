#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/process.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tarvo;
using namespace std::chrono_literals;

namespace {

int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Descriptors above 2 a child inherits from this process anyway (opened without
// close-on-exec by whoever started the test).
int inheritedFdCount() {
  int n = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) ++n;
  }
  return n;
}

}  // namespace

TEST(ProcessRunner, Outcomes) {
  struct Case {
    const char* name;
    Command cmd;
    bool started;
    bool timedOut;
    int exitCode;
    int signal;
    const char* out;
    const char* err;
    const char* errorText;  // nullptr: ok()
  } cases[] = {
      {"echo", {{"echo", "a b", "c"}}, true, false, 0, 0, "a b c\n", "", nullptr},
      {"stderr apart", {{"sh", "-c", "echo out; echo err >&2"}}, true, false, 0, 0, "out\n", "err\n", nullptr},
      {"merged", {{"sh", "-c", "echo out; echo err >&2"}, {}, true}, true, false, 0, 0, "out\nerr\n", "", nullptr},
      {"stdin", {{"cat"}, std::string("fed in")}, true, false, 0, 0, "fed in", "", nullptr},
      {"no stdin is empty", {{"cat"}}, true, false, 0, 0, "", "", nullptr},
      {"no shell expansion", {{"echo", "$HOME;*"}}, true, false, 0, 0, "$HOME;*\n", "", nullptr},
      {"exit 3", {{"sh", "-c", "echo partial; exit 3"}}, true, false, 3, 0, "partial\n", "", "exit status 3"},
      {"timeout", {{"sleep", "30"}, {}, false, 200ms}, true, true, -1, SIGKILL, "", "", "signal: killed"},
      {"timeout kills grandchildren holding the pipe",
       {{"sh", "-c", "sleep 30 & sleep 30"}, {}, false, 200ms}, true, true, -1, SIGKILL, "", "", "signal: killed"},
      {"missing program", {{"no-such-program-tarvo"}}, false, false, -1, 0, "", "",
       "exec: \"no-such-program-tarvo\": executable file not found in $PATH"},
      {"missing path", {{"/nonexistent/prog"}}, false, false, -1, 0, "", "",
       "fork/exec /nonexistent/prog: no such file or directory"},
      {"signal", {{"sh", "-c", "kill -TERM $$"}}, true, false, -1, SIGTERM, "", "", "signal: terminated"},
      {"extra env", {{"sh", "-c", "echo $TARVO_X"}, {}, false, {}, {"TARVO_X=1"}}, true, false, 0, 0, "1\n", "", nullptr},
      // The end of the output and the end of the child are watched apart: neither one
      // stands for the other.
      {"output closed, runs past the time limit", {{"sh", "-c", "exec >&- 2>&-; sleep 30"}, {}, false, 200ms}, true,
       true, -1, SIGKILL, "", "", "signal: killed"},
      {"output closed, exits later within the limit",
       {{"sh", "-c", "exec >&- 2>&-; sleep 0.1; exit 7"}, {}, false, 30s}, true, false, 7, 0, "", "", "exit status 7"},
      {"output outlives the child", {{"sh", "-c", "(sleep 0.1; echo late) & echo early"}}, true, false, 0, 0,
       "early\nlate\n", "", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = processRunner().run(c.cmd);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.errorText) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.errorText(), c.errorText);
    } else {
      EXPECT_TRUE(r.ok()) << r.errorText();
    }
  }
}

TEST(ProcessRunner, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  CommandResult r = processRunner().run({{"cat"}, big});
  ASSERT_TRUE(r.ok()) << r.errorText();
  EXPECT_EQ(r.out.size(), big.size());
  // A child that ignores its input must not block us on a full pipe.
  r = processRunner().run({{"true"}, big});
  EXPECT_TRUE(r.ok()) << r.errorText();
}

TEST(ProcessRunner, ChildThatEndsBeforeItsOutputIsReadLosesNothing) {
  // A pipe's worth of output written and the child gone before we read a byte of it:
  // its end must not cut the reading short.
  for (int i = 0; i < 20; ++i) {
    CommandResult r = processRunner().run({{"sh", "-c", "head -c 65536 /dev/zero; head -c 100 /dev/zero >&2; exit 3"}});
    ASSERT_EQ(r.exitCode, 3) << r.errorText();
    ASSERT_EQ(r.out.size(), 65536u);
    ASSERT_EQ(r.err.size(), 100u);
  }
}

TEST(ProcessRunner, ManyThreadsAndNoDescriptorLeak) {
  // A descriptor without close-on-exec, as a library might leave one: still not passed on.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritedFdCount(), 1);
  int before = openFdCount();
  // 0, 1, 2 and the directory ls reads, nothing else.
  std::string childFds = "4\n";
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // A leaked pipe end would keep another child's input open: the limit turns that
        // hang into a failure.
        auto r = processRunner().run(
            {{"sh", "-c", "cat; ls /proc/self/fd | wc -l >&2"}, std::to_string(t), false, std::chrono::seconds(5)});
        if (r.ok() && r.out == std::to_string(t) && r.err == childFds) ++good;
        else {
          ADD_FAILURE() << r.errorText() << " out=" << r.out << " err=" << r.err;
          break;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 80);  // every thread ran all its commands
  EXPECT_EQ(openFdCount(), before);
  ::close(stray);
}

TEST(ProcessRunner, InheritedStdioSharesOurOutputAndGroup) {
  // Our standard output and error go to one file for the length of the run.
  char path[] = "/tmp/tarvo-inherit-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  fflush(stdout);
  fflush(stderr);
  int savedOut = dup(1), savedErr = dup(2);
  dup2(file, 1);
  dup2(file, 2);
  Command cmd{{"sh", "-c", "echo out; echo err >&2; cat; cut -d' ' -f5 /proc/$$/stat; exit 4"}};
  cmd.inheritStdio = true;
  CommandResult r = processRunner().run(cmd);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);

  std::string seen(256, '\0');
  ssize_t n = pread(file, seen.data(), seen.size(), 0);
  close(file);
  seen.resize(size_t(std::max<ssize_t>(n, 0)));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.errorText(), "exit status 4");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Standard input is empty (cat ends at once) and the child is in our process group.
  EXPECT_EQ(seen, "out\nerr\n" + std::to_string(getpgrp()) + "\n");
}

TEST(ProcessRunner, OutputSeenWhileTheCommandRuns) {
  // The child prints its second line only after the first reached us, so the reads
  // are apart however busy the machine is.
  const std::string marker = "/tmp/tarvo-output-seen." + std::to_string(getpid());
  std::remove(marker.c_str());
  std::vector<std::string> chunks;
  Command cmd{{"sh", "-c",
               "echo first; i=0; while [ ! -e \"$0\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
               "echo second >&2",
               marker}};
  cmd.mergeOutput = true;
  cmd.onOutput = [&](std::string_view s) {
    chunks.emplace_back(s);
    if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
  };
  CommandResult r = processRunner().run(cmd);
  std::remove(marker.c_str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "first\nsecond\n");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "first\n");
  EXPECT_EQ(chunks[1], "second\n");
}

TEST(ProcessLimits, OpenFileSoftLimitRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered{before.rlim_max / 2, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int pass = 0; pass < 2; ++pass) {  // the second finds it raised already
    auto raised = raiseOpenFileLimit();
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(*raised, uint64_t(before.rlim_max));
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
    EXPECT_EQ(now.rlim_max, before.rlim_max);
  }
  setrlimit(RLIMIT_NOFILE, &before);
}

#include <gtest/gtest.h>

#include "common/fileutil.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/worker/host_sampler.hpp"

using namespace tarvo;
using namespace tarvo::guard;

TEST(HostSampler, ProcStatAggregateLine) {
  auto t = parseProcStat(
      "cpu  100 5 50 800 20 3 2 10 7 0\n"
      "cpu0 50 2 25 400 10 1 1 5 0 0\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 100u + 5 + 50 + 800 + 20 + 3 + 2 + 10);  // guest time is inside user
  EXPECT_EQ(t->busy, t->total - 800 - 20);
  EXPECT_FALSE(parseProcStat("cpu0 1 2 3 4\nintr 5\n"));
  EXPECT_FALSE(parseProcStat(""));
}

TEST(HostSampler, BusyPercent) {
  struct Case {
    CpuTimes a, b;
    double want;
  } cases[] = {
      {{1000, 100}, {1100, 150}, 50},
      {{1000, 100}, {1100, 100}, 0},    // busy did not grow
      {{1000, 100}, {1000, 120}, 100},  // total did not grow
      {{1000, 100}, {1010, 200}, 100},  // capped
      {{1000, 100}, {1400, 200}, 25},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpuBusyPercent(c.a, c.b), c.want);
}

TEST(HostSampler, Meminfo) {
  // 8 GiB total, 1 GiB free, 512 MiB buffers, 1 GiB cached, 512 MiB reclaimable slab.
  auto r = parseMeminfo(
      "MemTotal:        8388608 kB\n"
      "MemFree:         1048576 kB\n"
      "MemAvailable:    4000000 kB\n"
      "Buffers:          524288 kB\n"
      "Cached:          1048576 kB\n"
      "SwapCached:        99999 kB\n"
      "SReclaimable:     524288 kB\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->totalMb, 8192);
  EXPECT_EQ(r->usedMb, 8192 - 1024 - 512 - 1024 - 512);
  // Partial MiB are dropped, not rounded.
  r = parseMeminfo("MemTotal: 2047 kB\nMemFree: 0 kB\n");
  EXPECT_EQ(r->totalMb, 1);
  EXPECT_EQ(r->usedMb, 1);
  EXPECT_FALSE(parseMeminfo("MemFree: 1 kB\n"));
}

TEST(HostSampler, PowerStateFromGovernorFile) {
  tarvo::testing::TempDir dir("tarvo-gov");
  Layout l;
  l.cpuSysfs = dir.path("cpu");
  EXPECT_EQ(getLocalPowerState(l), "boost");  // no cpufreq directory
  EXPECT_EQ(makeDirs(l.cpuSysfs + "/cpu0/cpufreq").error(), "");
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {{"powersave\n", "eco"}, {" powersave ", "eco"}, {"performance\n", "boost"},
               {"schedutil\n", "boost"}, {"powersave2\n", "boost"}};
  for (const auto& c : cases) {
    EXPECT_EQ(writeFile(l.cpuSysfs + "/cpu0/cpufreq/scaling_governor", c.content).error(), "");
    EXPECT_EQ(getLocalPowerState(l), c.want) << c.content;
  }
}

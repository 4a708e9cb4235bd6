#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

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

// The cycle's CPU figure comes from the counters' growth since the previous cycle; only
// the first reading (and the one after an unreadable file) blocks for its second.
TEST(HostSampler, CpuSinceThePreviousCycle) {
  tarvo::testing::TempLayout dir{"tarvo-cpu"};
  FakeClock clock(1000);
  auto counters = [&](uint64_t busy, uint64_t idle) {
    ASSERT_EQ(writeFile(dir.layout.procStat, fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\n", busy, idle), 0644).error(), "");
  };
  std::filesystem::create_directories(std::filesystem::path(dir.layout.procStat).parent_path());
  CpuSampler cpu;
  counters(100, 900);
  // First reading: one second on the clock, whatever the file says then.
  EXPECT_DOUBLE_EQ(cpu.sample(dir.layout, clock), 0);
  EXPECT_EQ(clock.unixNow(), 1001);

  struct Step {
    uint64_t busy, idle;
    double want;
  } steps[] = {
      {400, 1600, 30},   // 300 busy of 1000 since the first reading
      {400, 2600, 0},    // idle cycle
      {410, 2620, 0},    // 30 ticks: too few to weigh, the last figure stands
      {900, 3100, 50},   // measured from the same base: 500 busy of 1000
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.busy);
    counters(s.busy, s.idle);
    EXPECT_DOUBLE_EQ(cpu.sample(dir.layout, clock), s.want);
    EXPECT_EQ(clock.unixNow(), 1001);  // never blocks again
  }

  // An unreadable file gives 0 and makes the next reading a first one again.
  std::filesystem::remove(dir.layout.procStat);
  EXPECT_DOUBLE_EQ(cpu.sample(dir.layout, clock), 0);
  counters(2000, 3000);
  cpu.sample(dir.layout, clock);
  EXPECT_EQ(clock.unixNow(), 1002);
}

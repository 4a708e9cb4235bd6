#pragma once
// The host's CPU and RAM use and its power profile, as parsers over the kernel's text
// plus thin readers of the Layout's files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/layout.hpp"

namespace tarvo::guard {

// The aggregate "cpu" line of /proc/stat.
struct CpuTimes {
  uint64_t total = 0;  // user+nice+system+idle+iowait+irq+softirq+steal
  uint64_t busy = 0;   // total - idle - iowait
};
std::optional<CpuTimes> parseProcStat(std::string_view text);

// 100 * busy growth / total growth, 0 when busy did not grow, 100 when total did not
// grow, within 0..100.
double cpuBusyPercent(const CpuTimes& before, const CpuTimes& after);

// Reads the counters, sleeps one second on the clock, reads again; 0 when unreadable.
double sampleCpuPercent(const Layout& layout, Clock& clock);

// CPU use since the previous cycle's reading, so that a cycle never blocks for it. The
// first reading has nothing before it and samples one second, as a lone reading must; so
// does the one after an unreadable counter file.
class CpuSampler {
 public:
  double sample(const Layout& layout, Clock& clock);
  // The same over counters already read (none: unreadable).
  double next(const std::optional<CpuTimes>& now, const std::optional<CpuTimes>& oneSecondLater);

  // Counters that grew less than this since the base (a cycle woken at once after the
  // last one) are measured from the same base again, not over a few ticks.
  static constexpr uint64_t kMinTicks = 100;

 private:
  std::optional<CpuTimes> base_;
  double last_ = 0;
};

// MiB (low 20 bits of the byte counts dropped). Used is total - free - buffers - page
// cache, the cache counted with reclaimable slab; never below 0.
struct RamUse {
  int64_t totalMb = 0;
  int64_t usedMb = 0;
};
std::optional<RamUse> parseMeminfo(std::string_view text);
// Zeros when unreadable.
RamUse readRamUse(const Layout& layout);

// "eco" when cpu0's governor is exactly "powersave", else "boost".
std::string powerStateFromGovernor(const std::optional<std::string>& governorFile);
std::string getLocalPowerState(const Layout& layout);

}  // namespace tarvo::guard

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

#include "tarvo-guard/worker/host_sampler.hpp"

#include <sstream>

#include "common/fileutil.hpp"
#include "common/textfmt.hpp"

namespace tarvo::guard {

std::optional<CpuTimes> parseProcStat(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string label;
    ls >> label;
    if (label != "cpu") continue;
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && ls >> v[n]) ++n;
    if (n < 4) return std::nullopt;  // user, nice, system and idle at least
    CpuTimes t;
    for (int i = 0; i < 8; ++i) t.total += v[i];
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return std::nullopt;
}

double cpuBusyPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.busy <= before.busy) return 0;
  if (after.total <= before.total) return 100;
  double p = 100.0 * double(after.busy - before.busy) / double(after.total - before.total);
  if (p < 0) return 0;
  if (p > 100) return 100;
  return p;
}

double sampleCpuPercent(const Layout& layout, Clock& clock) {
  auto read = [&]() -> std::optional<CpuTimes> {
    auto text = readFile(layout.procStat);
    if (!text) return std::nullopt;
    return parseProcStat(*text);
  };
  auto a = read();
  clock.sleepSeconds(1.0);
  auto b = read();
  if (!a || !b) return 0;
  return cpuBusyPercent(*a, *b);
}

std::optional<RamUse> parseMeminfo(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  int64_t total = -1, free = 0, buffers = 0, cached = 0, sreclaimable = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    int64_t kb = 0;
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb;
    else if (key == "MemFree:") free = kb;
    else if (key == "Buffers:") buffers = kb;
    else if (key == "Cached:") cached = kb;
    else if (key == "SReclaimable:") sreclaimable = kb;
  }
  if (total < 0) return std::nullopt;
  int64_t totalBytes = total * 1024;
  int64_t usedBytes = totalBytes - (free + buffers + cached + sreclaimable) * 1024;
  if (usedBytes < 0) usedBytes = 0;
  return RamUse{totalBytes >> 20, usedBytes >> 20};
}

RamUse readRamUse(const Layout& layout) {
  auto text = readFile(layout.procMeminfo);
  if (!text) return {};
  return parseMeminfo(*text).value_or(RamUse{});
}

std::string powerStateFromGovernor(const std::optional<std::string>& governorFile) {
  if (governorFile && trimSpace(*governorFile) == "powersave") return "eco";
  return "boost";
}

std::string getLocalPowerState(const Layout& layout) {
  auto governor = readFile(layout.cpuSysfs + "/cpu0/cpufreq/scaling_governor");
  return powerStateFromGovernor(governor ? std::optional<std::string>(std::move(*governor)) : std::nullopt);
}

}  // namespace tarvo::guard

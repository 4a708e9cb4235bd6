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

namespace {

std::optional<CpuTimes> readCpuTimes(const Layout& layout) {
  auto text = readFile(layout.procStat);
  if (!text) return std::nullopt;
  return parseProcStat(*text);
}

}  // namespace

double sampleCpuPercent(const Layout& layout, Clock& clock) {
  auto a = readCpuTimes(layout);
  clock.sleepSeconds(1.0);
  auto b = readCpuTimes(layout);
  if (!a || !b) return 0;
  return cpuBusyPercent(*a, *b);
}

double CpuSampler::sample(const Layout& layout, Clock& clock) {
  auto now = readCpuTimes(layout);
  std::optional<CpuTimes> later;
  if (now && !base_) {
    clock.sleepSeconds(1.0);
    later = readCpuTimes(layout);
  }
  return next(now, later);
}

double CpuSampler::next(const std::optional<CpuTimes>& now, const std::optional<CpuTimes>& oneSecondLater) {
  if (!now) {
    base_.reset();
    return last_ = 0;
  }
  if (!base_) {
    if (!oneSecondLater) return last_ = 0;
    base_ = oneSecondLater;
    return last_ = cpuBusyPercent(*now, *oneSecondLater);
  }
  if (now->total < base_->total + kMinTicks) {
    // Too little time since the base to say anything new (or the counters went back).
    if (now->total < base_->total) base_ = now;
    return last_;
  }
  last_ = cpuBusyPercent(*base_, *now);
  base_ = now;
  return last_;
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

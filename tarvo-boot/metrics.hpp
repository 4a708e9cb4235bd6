#pragma once
// The agent's own metrics: its host's power profile, the requests it served and the ones
// it refused, per route, for "/metrics" in the Prometheus text format.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/http/message.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot {

class BootMetrics {
 public:
  // status is the answer's; 401 and 403 count as refusals, the rest as served.
  void count(const std::string& route, int status);
  struct Counts {
    uint64_t served = 0, refused = 0;
  };
  std::map<std::string, Counts> counts() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Counts> counts_;
};

// The process's one instance.
BootMetrics& bootMetrics();

// "eco" (powersave), "boost" (performance), "other" or "unknown" from the first CPU's
// governor under cpuSysfs.
std::string currentProfile(const std::string& cpuSysfs);

std::string renderBootMetrics(const std::string& profile, const std::map<std::string, BootMetrics::Counts>& counts);

void handleMetrics(const BootContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::boot

#pragma once
// A recording scheduler environment and small builders for cluster states.

#include <set>
#include <string>
#include <vector>

#include "tarvo-guard/master/scheduler.hpp"

namespace tarvo::guard::schedtest {

inline constexpr int64_t kNow = 1'700'000'000;

class FakeEnv : public SchedulerEnv {
 public:
  int64_t clock = kNow;
  std::set<std::string> missingXml;
  // Everything in the order it happened: "log:<line>", "wake-wait:<ip>", "wake:<ip>", "eco:<ip>".
  std::vector<std::string> events;

  int64_t now() override { return clock; }
  bool xmlMissing(const std::string& vmName) override { return missingXml.count(vmName) > 0; }
  void wakeUpAndWait(const std::string& ip) override { events.push_back("wake-wait:" + ip); }
  void wakeUpDetached(const std::string& ip) override { events.push_back("wake:" + ip); }
  void ecoDetached(const std::string& ip) override { events.push_back("eco:" + ip); }
  void log(const std::string& line) override { events.push_back("log:" + line); }

  std::vector<std::string> logs() const { return only("log:"); }
  std::vector<std::string> power() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("log:", 0) != 0) out.push_back(e);
    return out;
  }

 private:
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    return out;
  }
};

inline GuardConfig defaultConfig() {
  GuardConfig c;
  c.monitor_loop_interval_seconds = 10;
  c.heartbeat_dead_threshold_seconds = 45;
  c.dependency_wait_timeout_seconds = 600;
  c.stuck_migration_timeout_seconds = 900;
  c.migration_failure_threshold = 3;
  c.migration_blacklist_cooldown_seconds = 3600;
  c.auto_balance_cooldown_seconds = 300;
  c.green_mode_max_target_ram_percent = 85;
  c.green_mode_consolidation_threshold = 2;
  return c;
}

// A live host named after its IP's last octet, at the given RAM percentage of 1000 MB.
inline NodeRecord host(const std::string& ip, int ramPercent = 50, const std::string& power = "boost",
                       int64_t lastHeartbeat = kNow) {
  NodeRecord n;
  n.host_ip = ip;
  n.last_heartbeat = lastHeartbeat;
  n.power_state = power;
  n.resources.ram_total_mb = 1000;
  n.resources.ram_used_mb = ramPercent * 10;
  return n;
}

inline VMRecord running(const std::string& name, const std::string& hostId) {
  VMRecord r;
  r.name = name;
  r.state = kStateRunning;
  r.host_id = hostId;
  return r;
}

}  // namespace tarvo::guard::schedtest

#include "tarvo-guard/journal/decisions.hpp"

#include <fmt/format.h>

namespace tarvo::guard::decision {

JournalRecord make(int64_t now, const char* kind, std::vector<std::string> hosts, std::string reason,
                   json::Value inputs) {
  JournalRecord r;
  r.time = now;
  r.kind = kind;
  r.hosts = std::move(hosts);
  r.reason = std::move(reason);
  r.inputs = std::move(inputs);
  return r;
}

JournalRecord aboutVm(int64_t now, const char* kind, const std::string& uuid, const VMRecord& vm,
                      std::vector<std::string> hosts, std::string reason, json::Value inputs) {
  JournalRecord r = make(now, kind, std::move(hosts), std::move(reason), std::move(inputs));
  r.vm = vm.name;
  r.vm_uuid = uuid;
  return r;
}

json::Value candidatesJson(const PlacementCandidates& cands) {
  json::Value out = json::Value::array();
  for (const auto& c : cands) out.push_back({{"host", c.host}, {"verdict", c.verdict}, {"value", c.value}});
  return out;
}

JournalRecord hostDead(int64_t now, const std::string& host, const NodeRecord& n, int64_t threshold) {
  return make(now, kHostDead, {host},
              fmt::format("no heartbeat for {} s (threshold {} s)", now - n.last_heartbeat, threshold),
              {{"last_heartbeat", n.last_heartbeat}, {"threshold_seconds", threshold}});
}

JournalRecord hostAlive(int64_t now, const std::string& host, const NodeRecord& n) {
  return make(now, kHostAlive, {host}, "heartbeats again", {{"last_heartbeat", n.last_heartbeat}});
}

JournalRecord failover(int64_t now, const std::string& uuid, const VMRecord& vm, const std::string& from,
                       const std::string& target, const PlacementCandidates& cands, const std::string& why) {
  json::Value in = {{"candidates", candidatesJson(cands)}, {"rule", "lowest RAM use, 0.5 off with an affinity partner"}};
  if (target.empty())
    return aboutVm(now, kFailoverImpossible, uuid, vm, {from}, why.empty() ? "no host can take the VM" : why,
                   std::move(in));
  return aboutVm(now, kFailover, uuid, vm, {from, target}, why.empty() ? "owner dead" : why, std::move(in));
}

JournalRecord move(int64_t now, const char* phase, const std::string& uuid, const VMRecord& vm,
                   const std::string& source, const std::string& target, const PlacementCandidates& cands,
                   json::Value scores) {
  json::Value in = std::move(scores);
  in["phase"] = phase;
  in["candidates"] = candidatesJson(cands);
  return aboutVm(now, kMigrationAsked, uuid, vm, {source, target},
                 fmt::format("{} move from {} to {}", phase, source, target), std::move(in));
}

JournalRecord power(int64_t now, const char* kind, const std::string& host, const std::string& ip,
                    std::string reason) {
  return make(now, kind, {host}, std::move(reason), {{"host_ip", ip}});
}

}  // namespace tarvo::guard::decision

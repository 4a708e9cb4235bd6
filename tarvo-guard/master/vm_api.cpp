#include "tarvo-guard/master/vm_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/http/error_body.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/journal/decisions.hpp"
#include "common/textfmt.hpp"

namespace tarvo::guard {

namespace {

constexpr const char* kOk = "{\"status\": \"ok\"}";
constexpr const char* kActionQueued = "{\"status\": \"Action queued\"}";
constexpr const char* kInvalidBody = "{\"error\": \"invalid request body\"}";
constexpr const char* kVMNotFound = "{\"error\": \"VM not found\"}";

template <typename T>
bool decode(const http::Request& req, T& out) {
  return json::fromJson(req.body, out).ok();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void okBody(http::Response& res, std::string body) {
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace

std::string waitingForDependencyBody(const std::string& reason) {
  return "{\"status\": \"waiting-for-dependency\", \"reason\": \"" + http::jsonStringContent(reason) + "\"}";
}

bool wouldCreateDependencyCycle(const std::string& uuid, const std::vector<std::string>& proposed,
                                const VMMap& vms) {
  // Reachability of uuid from the proposed entries; an explicit stack keeps long chains
  // off the call stack. The VM's own current list is deliberately not followed.
  std::set<std::string> visited;
  std::vector<const std::string*> stack;
  for (auto it = proposed.rbegin(); it != proposed.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const std::string& x = *stack.back();
    stack.pop_back();
    if (x == uuid) return true;
    if (!visited.insert(x).second) continue;
    auto rec = vms.find(x);
    if (rec == vms.end()) continue;
    const auto& deps = rec->second.depends_on;
    for (auto it = deps.rbegin(); it != deps.rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

void ignoreVMAction(const http::Request&, http::Response& res) {
  res.status = 200;
  res.body.clear();
}

void handleVMAction(GuardContext& ctx, const http::Request& req, http::Response& res) {
  ignoreVMAction(req, res);
  VMActionRequest in;
  if (!decode(req, in)) return;

  MasterWrite write(ctx, res);
  if (!write) return;
  auto& vms = write.state().vms;
  auto found = vms.find(in.uuid);
  if (found == vms.end()) return;
  VMRecord rec = found->second;
  const bool migrate = in.action == action::kMigrate;

  if (migrate) {
    if (rec.has_passthrough) {
      http::errorReply(res, 409, "Cannot migrate a VM pinned to physical hardware (Active Passthrough).");
      return;
    }
    if (rec.has_snapshots) {
      http::errorReply(res, 409, "Cannot migrate a VM with active snapshots.");
      return;
    }
    if (!in.target_host_id.empty()) {
      if (hasAntiAffinityConflict(vms, in.uuid, rec, in.target_host_id)) {
        ctx.journal->record(decision::aboutVm(ctx.clock->unixNow(), decision::kAffinityRefusal, in.uuid, rec, {in.target_host_id}, "migration refused: anti-affinity rule", {{"anti_affinity_with", rec.anti_affinity_with}}));
        http::errorReply(
            res, 409,
            fmt::format("Cannot migrate '{}' to '{}': this would violate an anti-affinity rule (a VM it "
                        "must never share a host with is already there or heading there).",
                        rec.name, in.target_host_id));
        return;
      }
      auto node = write.state().nodes.find(in.target_host_id);
      if (node != write.state().nodes.end() && node->second.power_state == "eco") {
        logf("[DRS] Target node {} is in Eco-Mode. Waking up before migration...", in.target_host_id);
        std::string err = ctx.peers ? wakeUpNodeToBoost(*ctx.peers, node->second.host_ip, *ctx.clock).error()
                                    : std::string("no boot agent client");
        if (!err.empty()) {
          http::errorReply(res, 500, "Error waking up target node: " + err);
          return;
        }
      }
    }
  }

  const int64_t now = ctx.clock->unixNow();
  rec.pending_action = in.action;
  rec.pending_action_since = now;
  if (!in.target_host_id.empty()) rec.target_host_id = in.target_host_id;
  if (migrate) {
    rec.migration_failure_count = 0;
    rec.migration_blacklisted_until = 0;
  }

  if (in.action == action::kStart) {
    DependencyCheck deps = dependenciesSatisfied(vms, rec);
    if (!deps.satisfied) {
      rec.pending_action = action::kStartPendingDeps;
      rec.dependency_wait_since = now;
      found->second = rec;
      if (!write.save()) return;
      logf("[DEPENDENCY] Start of '{}' pending: {}", rec.name, deps.reason);
      ctx.journal->record(decision::aboutVm(now, decision::kDependencyWait, in.uuid, rec, {rec.target_host_id}, deps.reason, {{"depends_on", rec.depends_on}}));
      okBody(res, waitingForDependencyBody(deps.reason));
      return;
    }
  }

  found->second = rec;
  if (!write.save()) return;
  logf("[MASTER-API] Action '{}' requested for VM '{}'", in.action, rec.name);
  okBody(res, kActionQueued);
}

void handleStartAllVMs(GuardContext& ctx, const http::Request&, http::Response& res) {
  MasterWrite write(ctx, res);
  if (!write) return;
  auto& vms = write.state().vms;
  struct Candidate {
    std::string uuid;
    VMRecord rec;
  };
  std::vector<Candidate> items;
  for (const auto& [uuid, rec] : vms)
    if (rec.state != kStateRunning && rec.pending_action.empty()) items.push_back({uuid, rec});
  std::stable_sort(items.begin(), items.end(), [](const Candidate& a, const Candidate& b) {
    return a.rec.boot_priority < b.rec.boot_priority;
  });

  const int64_t now = ctx.clock->unixNow();
  int64_t started = 0, waiting = 0;
  for (auto& item : items) {
    VMRecord& rec = item.rec;
    DependencyCheck deps = dependenciesSatisfied(vms, rec);
    rec.target_host_id = rec.host_id;  // a bulk start runs each VM on its owner
    if (deps.satisfied) {
      rec.pending_action = action::kStart;
      rec.pending_action_since = now;
      ++started;
    } else {
      rec.pending_action = action::kStartPendingDeps;
      rec.dependency_wait_since = now;
      logf("[DEPENDENCY] Bulk start: '{}' waiting ({})", item.uuid, deps.reason);
      ctx.journal->record(decision::aboutVm(now, decision::kDependencyWait, item.uuid, rec, {rec.target_host_id}, deps.reason, {{"depends_on", rec.depends_on}}));
      ++waiting;
    }
    vms[item.uuid] = rec;
  }

  if (!write.save()) return;
  logf("[MASTER-API] Bulk start requested: {} VMs started immediately, {} waiting on dependencies.",
       started, waiting);
  http::jsonReply(res, 200,
                  fmt::format("{{\"started_immediately\":{},\"status\":\"ok\",\"total\":{},"
                              "\"waiting_for_deps\":{}}}\n",
                              started, items.size(), waiting));
}

void handleSetVMDependencies(GuardContext& ctx, const http::Request& req, http::Response& res) {
  VMDependenciesRequest in;
  if (!decode(req, in)) return http::errorReply(res, 400, kInvalidBody);

  MasterWrite write(ctx, res);
  if (!write) return;
  auto& vms = write.state().vms;
  auto found = vms.find(in.uuid);
  if (found == vms.end()) return http::errorReply(res, 404, kVMNotFound);

  for (const auto& dep : in.depends_on) {
    if (dep == in.uuid) return http::errorReply(res, 409, "{\"error\": \"a VM cannot depend on itself\"}");
    if (!vms.contains(dep))
      return http::errorReply(res, 400, http::errorBody(fmt::format("dependency '{}' not found", dep)));
  }
  if (wouldCreateDependencyCycle(in.uuid, in.depends_on, vms))
    return http::errorReply(res, 409,
                            "{\"error\": \"this dependency would create a cycle (e.g. A depends on B "
                            "which depends, even indirectly, on A)\"}");

  VMRecord& rec = found->second;
  rec.depends_on = in.depends_on;
  rec.boot_priority = in.boot_priority;
  if (!write.save()) return;
  logf("[DEPENDENCY] Dependencies of '{}' updated: {} (boot priority: {})", rec.name,
       listText(in.depends_on), in.boot_priority);
  okBody(res, kOk);
}

void handleSetVMAffinity(GuardContext& ctx, const http::Request& req, http::Response& res) {
  VMAffinityRequest in;
  if (!decode(req, in)) return http::errorReply(res, 400, kInvalidBody);

  MasterWrite write(ctx, res);
  if (!write) return;
  auto& vms = write.state().vms;
  auto found = vms.find(in.uuid);
  if (found == vms.end()) return http::errorReply(res, 404, kVMNotFound);

  auto notFound = [](const std::string& id) { return http::errorBody(fmt::format("VM '{}' not found", id)); };
  for (const auto& other : in.anti_affinity_with) {
    if (other == in.uuid)
      return http::errorReply(res, 409, "{\"error\": \"a VM cannot be anti-affine with itself\"}");
    if (!vms.contains(other)) return http::errorReply(res, 400, notFound(other));
  }
  for (const auto& other : in.affinity_with) {
    if (other == in.uuid) return http::errorReply(res, 409, "{\"error\": \"a VM cannot be affine with itself\"}");
    if (!vms.contains(other)) return http::errorReply(res, 400, notFound(other));
    if (contains(in.anti_affinity_with, other))
      return http::errorReply(
          res, 409,
          http::errorBody(fmt::format("VM '{}' cannot be both affine and anti-affine at the same time", other)));
  }

  VMRecord& rec = found->second;
  rec.affinity_with = in.affinity_with;
  rec.anti_affinity_with = in.anti_affinity_with;
  if (!write.save()) return;
  logf("[AFFINITY] Rules for '{}' updated: affinity={}, anti-affinity={}", rec.name,
       listText(in.affinity_with), listText(in.anti_affinity_with));
  okBody(res, kOk);
}

}  // namespace tarvo::guard

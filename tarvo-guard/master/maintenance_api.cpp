#include "tarvo-guard/master/maintenance_api.hpp"

#include <fmt/format.h>

#include <map>

#include "common/json.hpp"
#include "common/log.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "common/textfmt.hpp"
#include "tarvo-guard/journal/decisions.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/placement/placement.hpp"

namespace tarvo::guard {

namespace {

template <typename T>
bool decode(const http::Request& req, T& out) {
  return json::fromJson(req.body, out).ok();
}

struct BlockedVM {
  std::string name;
  std::string reason;

  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("reason", s.reason);
  }
};

// Keys in byte order, as the report is read by scripts that compare it whole.
struct MaintenanceReport {
  std::vector<std::string> migrated;
  std::vector<BlockedVM> skipped_blocked;
  std::vector<std::string> skipped_no_target;
  std::string status = "ok";

  static void fields(auto& s, auto& v) {
    v("migrated", s.migrated);
    v("skipped_blocked", s.skipped_blocked);
    v("skipped_no_target", s.skipped_no_target);
    v("status", s.status);
  }
};

struct ShutdownReport {
  std::string status = "ok";
  std::vector<std::string> stopped;

  static void fields(auto& s, auto& v) {
    v("status", s.status);
    v("stopped", s.stopped);
  }
};

std::string blockedListText(const std::vector<BlockedVM>& list) {
  std::vector<std::string> items;
  for (const auto& b : list) items.push_back(fmt::format("map[name:{} reason:{}]", b.name, b.reason));
  return listText(items);
}

// Evacuates the running VMs of `host` onto the live hosts with the fewest running VMs.
void evacuate(GuardContext& ctx, const std::string& host, MaintenanceReport& report) {
  ClusterState& st = ctx.store.state;
  const int64_t now = ctx.clock->unixNow();
  const int64_t aliveFrom = now - ctx.config.heartbeat_dead_threshold_seconds;

  std::map<std::string, int64_t> running;
  for (const auto& [uuid, vm] : st.vms)
    if (vm.state == kStateRunning) ++running[vm.host_id];

  for (auto& [uuid, vm] : st.vms) {
    if (vm.host_id != host || vm.state != kStateRunning) continue;
    if (vm.has_passthrough) {
      report.skipped_blocked.push_back({vm.name, "hardware in passthrough"});
      continue;
    }
    if (vm.has_snapshots) {
      report.skipped_blocked.push_back({vm.name, "snapshot attivi"});
      continue;
    }
    std::string target;
    int64_t best = 999;
    for (const auto& [name, node] : st.nodes) {
      if (name == host || node.maintenance_mode || node.last_heartbeat < aliveFrom) continue;
      if (hasAntiAffinityConflict(st.vms, uuid, vm, name)) continue;
      auto c = running.find(name);
      int64_t count = c == running.end() ? 0 : c->second;
      if (count < best) {
        best = count;
        target = name;
      }
    }
    if (target.empty()) {
      report.skipped_no_target.push_back(vm.name);
      continue;
    }
    vm.pending_action = action::kMigrate;
    vm.pending_action_since = now;
    vm.target_host_id = target;
    vm.migration_failure_count = 0;
    vm.migration_blacklisted_until = 0;
    ++running[target];
    report.migrated.push_back(vm.name);
    logf("[MAINTENANCE] Evacuating: '{}' to '{}'", vm.name, target);
    ctx.journal->record(decision::aboutVm(now, decision::kEvacuation, uuid, vm, {host, target}, "host entering maintenance", {{"target_vms", best}}));
  }

  if (!report.skipped_no_target.empty())
    logf("[MAINTENANCE-WARNING] No node available to evacuate: {} - they remain on '{}' until a node frees up.",
         listText(report.skipped_no_target), host);
  if (!report.skipped_blocked.empty())
    logf("[MAINTENANCE-WARNING] VMs not automatically evacuable on '{}': {}", host,
         blockedListText(report.skipped_blocked));
}

}  // namespace

void handleMigrationFailed(GuardContext& ctx, const http::Request& req, http::Response& res) {
  MigrationFailureReport in;
  if (!decode(req, in)) return http::plainError(res, 400);

  MasterWrite write(ctx, res);
  if (!write) return;
  res.status = 200;
  auto found = write.state().vms.find(in.uuid);
  if (found == write.state().vms.end() || found->second.pending_action != action::kMigrate) return;

  VMRecord& vm = found->second;
  const int64_t threshold = ctx.config.migration_failure_threshold;
  vm.migration_failure_count += 1;
  vm.last_migration_error = in.reason;
  vm.pending_action.clear();
  vm.target_host_id.clear();
  vm.pending_action_since = 0;
  logf("[MASTER] Migration failure reported for VM '{}' (attempt {}/{}): {}", in.name,
       vm.migration_failure_count, threshold, in.reason);
  ctx.journal->record(decision::aboutVm(ctx.clock->unixNow(), decision::kMigrationFailed, in.uuid, vm, {vm.host_id}, in.reason, {{"attempt", vm.migration_failure_count}, {"threshold", threshold}}));
  if (vm.migration_failure_count >= threshold) {
    const int64_t cooldown = ctx.config.migration_blacklist_cooldown_seconds;
    vm.migration_blacklisted_until = ctx.clock->unixNow() + cooldown;
    logf("[MASTER-ALERT] VM '{}' failed migration {} times in a row and is excluded from automatic "
         "balancing for {} s. Manual intervention likely needed (last error: {}).",
         in.name, vm.migration_failure_count, cooldown, in.reason);
  }
  if (!write.save()) return;
}

void handleMigrationSucceeded(GuardContext& ctx, const http::Request& req, http::Response& res) {
  MigrationSuccessReport in;
  if (!decode(req, in)) return http::plainError(res, 400);

  MasterWrite write(ctx, res);
  if (!write) return;
  res.status = 200;
  auto found = write.state().vms.find(in.uuid);
  if (found == write.state().vms.end()) return;
  VMRecord& vm = found->second;
  // A report naming another target, or arriving after the target's heartbeat already
  // confirmed the move, changes nothing.
  if (vm.pending_action != action::kMigrate || vm.target_host_id != in.target_host_id) return;

  ctx.journal->record(decision::aboutVm(ctx.clock->unixNow(), decision::kMigrationDone, in.uuid, vm, {vm.host_id, in.target_host_id}, "reported done by the source", {{"duration_seconds", vm.pending_action_since > 0 ? ctx.clock->unixNow() - vm.pending_action_since : 0}}));
  confirmMigration(vm, in.target_host_id);
  logf("[MASTER] Migration success confirmed immediately by source worker for VM '{}': ownership moved to '{}'.",
       in.name, in.target_host_id);
  if (!write.save()) return;
}

void handleMaintenance(GuardContext& ctx, const http::Request& req, http::Response& res) {
  NodeMaintenanceRequest in;
  if (!decode(req, in)) return http::plainError(res, 400);

  MasterWrite write(ctx, res);
  if (!write) return;
  auto node = write.state().nodes.find(in.host_id);
  if (node == write.state().nodes.end()) return http::errorReply(res, 404, "Host not found");

  node->second.maintenance_mode = in.maintenance;
  logf("[MASTER] Node {} set to MaintenanceMode: {}", in.host_id, boolText(in.maintenance));
  MaintenanceReport report;
  if (in.maintenance) evacuate(ctx, in.host_id, report);
  if (!write.save()) return;
  http::jsonReply(res, 200, json::toJson(report) + "\n");
}

void handleClusterMaintenance(GuardContext& ctx, const http::Request& req, http::Response& res) {
  ClusterMaintenanceRequest in;
  if (!decode(req, in)) return http::plainError(res, 400);

  {
    MasterWrite write(ctx, res);
    if (!write) return;
    write.state().cluster_maintenance_mode = in.enabled;
    if (!write.save()) return;
  }
  logf("[CLUSTER-MAINTENANCE] Cluster maintenance mode: {} (automatic failover and load balancing "
       "suspended until set back to false)",
       boolText(in.enabled));
  res.status = 200;
  res.body = "{\"status\": \"ok\"}";
}

void handleShutdownAllVMs(GuardContext& ctx, const http::Request&, http::Response& res) {

  MasterWrite write(ctx, res);
  if (!write) return;
  ClusterState& st = write.state();
  if (!st.cluster_maintenance_mode)
    return http::errorReply(res, 409,
                            "{\"error\": \"enable cluster maintenance first (POST /api/v1/cluster/maintenance) - "
                            "shutting down VMs while automatic failover is still enabled is dangerous\"}");

  const int64_t now = ctx.clock->unixNow();
  ShutdownReport report;
  for (auto& [uuid, vm] : st.vms) {
    if (vm.state != kStateRunning || !vm.pending_action.empty()) continue;
    vm.pending_action = action::kStop;
    vm.pending_action_since = now;
    report.stopped.push_back(vm.name);
  }
  if (!write.save()) return;
  logf("[CLUSTER-MAINTENANCE] Bulk shutdown requested: {} VMs being stopped.", report.stopped.size());
  http::jsonReply(res, 200, json::toJson(report) + "\n");
}

void handleSetMode(GuardContext& ctx, const http::Request& req, http::Response& res) {
  ModeRequest in;
  if (!decode(req, in)) return http::plainError(res, 400);

  MasterWrite write(ctx, res, SaveFailure::Plain);
  if (!write) return;
  write.state().mode = in.mode;
  if (!write.save()) return;
  logf("[MASTER] Cluster mode updated to: '{}'", in.mode);
  res.status = 200;
  res.body.clear();
}

}  // namespace tarvo::guard

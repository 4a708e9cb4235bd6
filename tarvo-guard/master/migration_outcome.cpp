#include "tarvo-guard/master/migration_outcome.hpp"

#include <fmt/format.h>

#include "tarvo-guard/journal/decisions.hpp"

namespace tarvo::guard {

namespace {

const NodeRecord* findNode(const ClusterState& state, const std::string& name) {
  auto it = state.nodes.find(name);
  return it == state.nodes.end() ? nullptr : &it->second;
}

// Whether `reporter` has reported since `dead` crossed the dead threshold.
bool reportedSinceDeath(const NodeRecord& reporter, const NodeRecord& dead, const GuardConfig& cfg) {
  return reporter.last_heartbeat >= dead.last_heartbeat + cfg.heartbeat_dead_threshold_seconds;
}

}  // namespace

CutMigration judgeCutMigration(const ClusterState& state, const VMRecord& vm, const GuardConfig& cfg,
                               const PassData& pass) {
  if (vm.pending_action != action::kMigrate || vm.has_passthrough) return CutMigration::Waits;
  const NodeRecord* source = findNode(state, vm.host_id);
  const NodeRecord* target = findNode(state, vm.target_host_id);
  if (!source || !target) return CutMigration::Waits;
  const bool sourceDead = pass.ownerDead(vm.host_id, *source);
  const bool targetDead = pass.ownerDead(vm.target_host_id, *target);
  if (sourceDead == targetDead) return CutMigration::Waits;

  if (sourceDead) {
    // The target's report that showed the VM running would have confirmed the move, so
    // a fresh report that left the order pending says the VM does not run there.
    if (!pass.alive(*target) || !reportedSinceDeath(*target, *source, cfg)) return CutMigration::Waits;
    return CutMigration::FailOver;
  }
  if (!pass.alive(*source) || !reportedSinceDeath(*source, *target, cfg)) return CutMigration::Waits;
  return vm.state == kStateRunning ? CutMigration::KeptOnSource : CutMigration::FailOver;
}

void settleCutMigrations(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerEnv& env) {
  for (auto& [uuid, vm] : state.vms) {
    const CutMigration outcome = judgeCutMigration(state, vm, cfg, pass);
    if (outcome == CutMigration::Waits) continue;

    const std::string target = vm.target_host_id;
    const bool sourceDied = !pass.alive(state.nodes.at(vm.host_id));
    vm.target_host_id.clear();
    vm.pending_action.clear();
    vm.pending_action_since = 0;
    vm.migration_failure_count++;
    vm.last_migration_error = fmt::format("{} {} died during the migration",
                                          sourceDied ? "source" : "target",
                                          sourceDied ? vm.host_id : target);
    if (vm.migration_failure_count >= cfg.migration_failure_threshold)
      vm.migration_blacklisted_until = env.now() + cfg.migration_blacklist_cooldown_seconds;
    pass.changed = true;

    const char* what = outcome == CutMigration::KeptOnSource ? "still running on the source"
                       : sourceDied                          ? "not running on the target"
                                                             : "no longer on the source";
    const bool failOver = outcome == CutMigration::FailOver && !state.cluster_maintenance_mode;
    env.log(fmt::format(
        "[DRS-GUARD] Migration of VM '{}' cut by the death of node '{}' (source {} -> target {}, attempt "
        "{}/{}): {}. Clearing pending state{}.",
        vm.name, sourceDied ? vm.host_id : target, vm.host_id, target, vm.migration_failure_count,
        cfg.migration_failure_threshold, what, failOver ? " and failing over" : ""));
    const std::string dead = sourceDied ? vm.host_id : target;
    env.journal().record(decision::aboutVm(
        pass.now, decision::kMigrationSettled, uuid, vm, {vm.host_id, target},
        fmt::format("migration cut by the death of {}: {}", dead, what),
        {{"dead_host", dead}, {"attempt", vm.migration_failure_count}, {"fails_over", failOver}}));
    // The VM last ran on the dead source; the usual failover test only sees a running
    // record, and a copy caught paused mid-migration is no less gone.
    if (failOver) reassignStart(state, uuid, vm, pass, env, {}, "migration cut by the death of its host");
  }
}

}  // namespace tarvo::guard

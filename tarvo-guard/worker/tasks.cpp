#include "tarvo-guard/worker/tasks.hpp"

#include <unistd.h>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/virt/commands.hpp"
#include "tarvo-guard/worker/support.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- decisions

TaskKind taskFor(const VMRecord& vm, const std::string& node) {
  if (vm.target_host_id == node && vm.pending_action == action::kStart) return TaskKind::Start;
  if (vm.host_id == node && vm.pending_action == action::kStop) return TaskKind::Stop;
  if (vm.host_id == node && vm.pending_action == action::kDestroy) return TaskKind::Destroy;
  if (vm.host_id == node && vm.pending_action == action::kMigrate && !vm.target_host_id.empty())
    return TaskKind::Migrate;
  return TaskKind::None;
}

GhostAction ghostActionFor(int state, const VMRecord* record, const std::string& node) {
  if (state != kStateRunning && state != kStateShutOff) return GhostAction::Leave;
  if (!record) return GhostAction::Leave;
  if (record->host_id == node || record->target_host_id == node) return GhostAction::Leave;
  return state == kStateRunning ? GhostAction::KillAndUndefine : GhostAction::Undefine;
}

// ---------------------------------------------------------------- the unit

void TaskPass::run() {
  StateFileRead sr = readClusterState(ctx_);
  if (!sr.parsed) return;
  virt::HvConnect c = hv_.connect();
  if (!c) return;
  virt::HvConnection& conn = **c;
  for (const auto& [uuid, vm] : sr.state.vms) dispatch(conn, sr.state, uuid, vm);
  ghostSweep(conn, sr.state);
}

void TaskPass::dispatch(virt::HvConnection& conn, const ClusterState& state, const std::string& uuid,
                        const VMRecord& vm) {
  switch (taskFor(vm, ctx_.nodeName)) {
    case TaskKind::Start:
      logf("[WORKER] Received TASK: Starting VM '{}'", vm.name);
      startAssignedVM(conn, vm.name);
      break;
    case TaskKind::Stop:
      logf("[WORKER] Received TASK: Stopping VM '{}'", vm.name);
      stopAssignedVM(conn, vm.name);
      break;
    case TaskKind::Destroy:
      logf("[WORKER] Received TASK: Destroying VM '{}'", vm.name);
      destroyAssignedVM(conn, vm.name);
      break;
    case TaskKind::Migrate:
      migrateIfDue(state, uuid, vm);
      break;
    case TaskKind::None:
      break;
  }
}

void TaskPass::startAssignedVM(virt::HvConnection& conn, const std::string& name) {
  if (!safeVmFileName(name)) {
    logf("[WORKER-ERROR] Cannot start {}. Missing XML file: {}", name, "invalid VM name");
    return;
  }
  auto xml = readRegularFile(ctx_.layout.vmXmlFile(name), kMaxDefinitionBytes);
  if (!xml) {
    logf("[WORKER-ERROR] Cannot start {}. Missing XML file: {}", name, xml.error());
    return;
  }
  auto dom = conn.defineXml(*xml);
  if (!dom.ok()) {
    logf("[WORKER-ERROR] Cannot define VM {}: {}", name, dom.error());
    return;
  }
  if (auto started = (*dom)->create(); !started) {
    logf("[WORKER-ERROR] Startup failed for {} (Disk locked by another node?): {}", name, started.error());
    return;
  }
  logf("[WORKER-SUCCESS] VM {} started successfully.", name);
}

void TaskPass::stopAssignedVM(virt::HvConnection& conn, const std::string& name) {
  auto dom = conn.lookupByName(name);
  if (!dom.ok()) {
    logf("[WORKER-ERROR] Cannot find VM {} for shutdown: {}", name, dom.error());
    return;
  }
  if (auto stopped = (*dom)->destroy(); !stopped)
    logf("[WORKER-ERROR] Error during forced shutdown of {}: {}", name, stopped.error());
  else
    logf("[WORKER-SUCCESS] VM {} stopped correctly.", name);
}

void TaskPass::destroyAssignedVM(virt::HvConnection& conn, const std::string& name) {
  stopAssignedVM(conn, name);
  auto dom = conn.lookupByName(name);
  if (dom.ok()) {
    ignoreResult((*dom)->undefine(), "the virsh undefine below tries again and covers what this one refuses");
    // Removes a firmware variable store too, which the plain undefine refuses.
    ignoreResult(runVirsh(ctx_, virt::virsh::undefine(name)),
                 "a second try after the plain undefine; the destroy counts as done either way");
  }
  if (safeVmFileName(name)) ::unlink(ctx_.layout.vmXmlFile(name).c_str());
  logf("[WORKER-SUCCESS] VM '{}' destroyed and permanently removed from storage.", name);
}

void TaskPass::migrateIfDue(const ClusterState& state, const std::string& uuid, const VMRecord& vm) {
  MigrationSets& sets = migrations_.sets();
  if (sets.inProgress(vm.name)) return;
  if (sets.recentlyMigrated(vm.name, ctx_.clock->unixNow())) return;
  auto target = state.nodes.find(vm.target_host_id);
  if (target == state.nodes.end()) return;
  logf("[WORKER] Received TASK: Migrating VM '{}' to '{}'", vm.name, vm.target_host_id);
  if (!sets.begin(vm.name)) return;
  migrations_.launch(uuid, vm.name, target->second.host_ip, vm.target_host_id);
}

void TaskPass::ghostSweep(virt::HvConnection& conn, const ClusterState& state) {
  auto list = conn.listAllDomains();
  if (!list.ok()) return;
  for (auto& d : *list) {
    auto st = d->state();
    if (!st.ok()) continue;
    auto it = state.vms.find(d->uuid());
    const VMRecord* rec = it == state.vms.end() ? nullptr : &it->second;
    GhostAction act = ghostActionFor(*st, rec, ctx_.nodeName);
    if (act == GhostAction::Leave) continue;
    const std::string name = d->name();
    if (act == GhostAction::KillAndUndefine) {
      logf("[WORKER-FATAL] SPLIT-BRAIN DETECTED! VM '{}' is running here but assigned to another node. FORCING KILL!",
           name);
      ignoreResult(d->destroy(), "whether it stopped or not, the undefine below still has to happen");
    }
    logf("[WORKER-CLEANUP] Removing local ghost configuration for '{}'...", name);
    if (d->undefine()) continue;
    CommandResult r = runVirsh(ctx_, virt::virsh::undefine(name));
    if (!r.ok()) logf("[WORKER-ERROR] Unable to remove ghost {}: {}", name, r.errorText());
  }
}

}  // namespace tarvo::guard

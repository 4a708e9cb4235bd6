#include "tarvo-guard/master/heartbeat.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"

namespace tarvo::guard {

LogSink defaultLogSink() {
  return [](const std::string& line) { logLine(line); };
}

std::string heartbeatProblem(const HeartbeatPayload& payload) {
  // A host without a configured management address sends an empty one and must still
  // count as alive: refusing it would fail its running VMs over to other hosts.
  if (!payload.host_ip.empty() && !validate::hostAddress(payload.host_ip))
    return fmt::format("invalid host_ip {}: a host name or IP address is expected", tarvo::quoted(payload.host_ip));
  return {};
}

void confirmMigration(VMRecord& vm, const std::string& host) {
  vm.host_id = host;
  vm.target_host_id.clear();
  vm.pending_action.clear();
  vm.last_migration_error.clear();
  vm.pending_action_since = 0;
  vm.migration_failure_count = 0;
  vm.migration_blacklisted_until = 0;
}

namespace {

// A domain that exists in a hypervisor's memory; shut off, crashed and unknown (0) are not.
bool liveState(int state) {
  return state == kStateRunning || state == kStateBlocked || state == kStatePaused ||
         state == kStateShuttingDown || state == kStateSuspended;
}

// Which guard, if any, makes the master ignore this entry for an existing record.
bool ignoredEntry(const VMRecord& old, const VMStatus& entry, const std::string& reporter,
                  const LogSink& log) {
  const bool running = entry.state == kStateRunning;
  if (running && reporter != old.host_id && reporter != old.target_host_id) {
    log(fmt::format("[MASTER-WARNING] Split-Brain prevented: ignored heartbeat for VM {} from node {}.",
                    entry.name, reporter));
    return true;
  }
  // The incoming copy on a migration target exists before it runs.
  if (old.pending_action == action::kMigrate && reporter == old.target_host_id && !running)
    return true;
  // A copy that is not running, on a host other than the one where the VM is live. Not
  // only a shut-off one, and not only against a running VM: a copy caught paused while it
  // starts by hand elsewhere, or a migration source caught in its final pause while the
  // target's first report also caught the VM paused, must not take the VM over, or the
  // owner's VM would be refused and then killed as a split brain.
  if (liveState(old.state) && entry.state != kStateRunning && reporter != old.host_id) return true;
  return false;
}

void applyConfirmations(VMRecord& vm, const VMRecord& old, const VMStatus& entry,
                        const std::string& reporter) {
  const bool running = entry.state == kStateRunning;
  if (vm.pending_action == action::kStart && running) {
    vm.pending_action.clear();
    vm.pending_action_since = 0;
  }
  if (vm.pending_action == action::kStop && entry.state == kStateShutOff) {
    vm.pending_action.clear();
    vm.pending_action_since = 0;
  }
  if (vm.pending_action == action::kMigrate) {
    if (reporter == vm.target_host_id && running) {
      confirmMigration(vm, reporter);
    } else {
      // Ownership moves only with a confirmed migration.
      vm.host_id = old.host_id;
    }
  }
}

}  // namespace

bool saveHeartbeatMemory(ClusterState& state, const HeartbeatPayload& payload, int64_t now,
                         const LogSink& log) {
  const std::string& reporter = payload.host_id;

  // Merged after newer ones, an old report would undo what they confirmed (a cleared
  // START issued again) and move last_heartbeat back, so a live host could look dead.
  // A recorded stamp from the future is not one to keep: trusting it would refuse every
  // correct heartbeat of that host until the clocks met.
  if (auto it = state.nodes.find(reporter); it != state.nodes.end() &&
                                            payload.timestamp < it->second.last_heartbeat &&
                                            it->second.last_heartbeat <= now + kHeartbeatClockAllowance) {
    log(fmt::format("[MASTER-WARNING] Late heartbeat from node {} ignored: stamped {}, older than the "
                    "recorded {}.",
                    reporter, payload.timestamp, it->second.last_heartbeat));
    return false;
  }

  NodeRecord node;
  node.host_ip = payload.host_ip;
  node.last_heartbeat = payload.timestamp;
  node.power_state = payload.power_state;
  node.resources = payload.resources;
  if (auto it = state.nodes.find(reporter); it != state.nodes.end()) {
    node.maintenance_mode = it->second.maintenance_mode;
    node.has_snapshots = it->second.has_snapshots;
    node.score = it->second.score;
  }
  state.nodes.insert_or_assign(reporter, std::move(node));

  for (const VMStatus& entry : payload.vms) {
    auto it = state.vms.find(entry.uuid);
    if (it == state.vms.end()) {
      VMRecord vm;
      vm.name = entry.name;
      vm.state = entry.state;
      vm.has_snapshots = entry.has_snapshots;
      vm.host_id = reporter;
      state.vms.emplace(entry.uuid, std::move(vm));
      continue;
    }
    VMRecord& old = it->second;
    if (ignoredEntry(old, entry, reporter, log)) continue;

    VMRecord vm = old;  // every field not named below is carried over
    vm.name = entry.name;
    vm.state = entry.state;
    vm.has_snapshots = entry.has_snapshots;
    vm.host_id = reporter;
    applyConfirmations(vm, old, entry, reporter);
    old = std::move(vm);
  }
  return true;
}

}  // namespace tarvo::guard

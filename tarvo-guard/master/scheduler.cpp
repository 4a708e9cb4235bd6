#include "tarvo-guard/master/scheduler.hpp"

#include <dirent.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "tarvo-guard/journal/decisions.hpp"
#include "tarvo-guard/master/migration_outcome.hpp"
#include "tarvo-guard/placement/placement.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- score files

namespace {
constexpr size_t kMaxScoreFileBytes = 64 * 1024;  // a score file is a few hundred bytes
}  // namespace

void loadNodeScoresFromDisk(ClusterState& state, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);

  for (const auto& name : names) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".json") != 0) continue;
    // Read under the state lock: a FIFO or a device here must not hold the master up.
    auto text = readRegularFile(dir + "/" + name, kMaxScoreFileBytes);
    if (!text) continue;
    NodeScore score;
    if (!json::fromJson(*text, score).ok()) continue;
    // The host named inside the file, whatever the file is called.
    auto it = state.nodes.find(score.host_id);
    if (it == state.nodes.end()) continue;
    it->second.has_snapshots = score.has_snapshots;
    it->second.score = score.score;
  }
}

// ---------------------------------------------------------------- placement

namespace {

bool listed(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// hasAntiAffinityConflict and hasAffinityPartner of one VM for every host at once: one
// walk over the VMs instead of one per candidate host, with the same answers.
class HostRules {
 public:
  HostRules(const VMMap& vms, const std::string& uuid, const VMRecord& vm)
      : anyHost_(vm.affinity_with.empty()) {
    for (const auto& [key, other] : vms) {
      if (key == uuid) continue;
      if (listed(vm.anti_affinity_with, key) || listed(other.anti_affinity_with, uuid)) {
        conflicts_.insert(other.host_id);
        conflicts_.insert(other.target_host_id);
      }
    }
    for (const auto& key : vm.affinity_with) {
      auto it = vms.find(key);
      if (it == vms.end()) continue;
      partners_.insert(it->second.host_id);
      partners_.insert(it->second.target_host_id);
    }
  }
  bool conflict(const std::string& host) const { return conflicts_.count(host) > 0; }
  bool partner(const std::string& host) const { return anyHost_ || partners_.count(host) > 0; }

 private:
  bool anyHost_;
  std::set<std::string> conflicts_, partners_;
};

}  // namespace

// ---------------------------------------------------------------- failover

std::optional<std::string> chooseFailoverTarget(const ClusterState& state, const std::string& uuid,
                                                const VMRecord& vm, const PassData& pass,
                                                PlacementCandidates* why) {
  const HostRules rules(state.vms, uuid, vm);
  std::optional<std::string> best;
  double bestValue = 999;
  for (const auto& [host, node] : state.nodes) {
    const char* out = !pass.alive(node)                  ? "dead"
                      : node.maintenance_mode            ? "maintenance"
                      // A host without memory figures can never be weighed.
                      : node.resources.ram_total_mb <= 0 ? "no memory figures"
                      : rules.conflict(host)             ? "anti-affinity conflict"
                                                         : nullptr;
    if (out) {
      if (why) why->push_back({host, out});
      continue;
    }
    double value = static_cast<double>(node.resources.ram_used_mb) /
                   static_cast<double>(node.resources.ram_total_mb);
    if (rules.partner(host)) value -= 0.5;
    if (why) why->push_back({host, "", value});
    if (value < bestValue) {
      bestValue = value;
      best = host;
    }
  }
  if (why) settleCandidates(*why, best.value_or(""), "higher RAM use");
  return best;
}

namespace {

// A VM that cannot fail over is journalled once, not at every pass.
void recordUnplaced(const std::string& uuid, JournalRecord r, PassData& pass, SchedulerEnv& env) {
  if (pass.mem) {
    auto [it, fresh] = pass.mem->failovers.try_emplace(uuid);
    if (!fresh && it->second.target.empty()) return;
    it->second = {};
  }
  env.journal().record(std::move(r));
}

}  // namespace

void reassignStart(ClusterState& state, const std::string& uuid, VMRecord& vm, PassData& pass,
                   SchedulerEnv& env, const std::string& why, const std::string& reason) {
  PlacementCandidates cands;
  auto target = chooseFailoverTarget(state, uuid, vm, pass, &cands);
  const std::string& from = why.empty() ? vm.host_id : vm.target_host_id;
  if (!target) return recordUnplaced(uuid, decision::failover(pass.now, uuid, vm, from, "", cands, reason), pass, env);
  if (pass.mem) {
    auto owner = state.nodes.find(from);
    pass.mem->failovers[uuid] = {*target, owner == state.nodes.end() ? pass.now : owner->second.last_heartbeat, pass.now};
  }
  env.journal().record(decision::failover(pass.now, uuid, vm, from, *target, cands, reason));
  if (!why.empty()) env.log(why);
  const NodeRecord& node = state.nodes.at(*target);
  if (node.power_state == "eco") {
    env.log(fmt::format("[DRS] Failover target node {} is in Eco-Mode. Waking up...", *target));
    env.journal().record(decision::power(pass.now, decision::kWakeUp, *target, node.host_ip, "failover target in eco"));
    env.wakeUpAndWait(node.host_ip);
  }
  env.log(fmt::format("[DRS] Failover: Reassigning VM '{}' to node '{}'", vm.name, *target));
  vm.target_host_id = *target;
  vm.pending_action = action::kStart;
  pass.changed = true;
}

namespace {

void failover(ClusterState& state, const std::string& uuid, VMRecord& vm, PassData& pass,
              SchedulerEnv& env) {
  if (vm.has_passthrough) {
    env.log(fmt::format(
        "[DRS-WARNING] VM '{}' is on failed node '{}', but pinned to physical HW (Passthrough). "
        "HA Failover canceled.",
        vm.name, vm.host_id));
    return recordUnplaced(uuid, decision::failover(pass.now, uuid, vm, vm.host_id, "", {}, "passthrough hardware"), pass, env);
  }
  reassignStart(state, uuid, vm, pass, env);
}

// A start ordered on a host that died before it reported the VM running would otherwise
// wait for that host for ever: the failover test skips VMs with a pending action.
bool startTargetDead(const ClusterState& state, const VMRecord& vm, const PassData& pass) {
  if (vm.pending_action != action::kStart || vm.target_host_id.empty() || vm.has_passthrough) return false;
  auto target = state.nodes.find(vm.target_host_id);
  return target != state.nodes.end() && pass.ownerDead(target->first, target->second);
}

// The failover test of one record, on its owner, state and action as they were before
// the pass touched it.
void failoverIfDue(ClusterState& state, const std::string& uuid, VMRecord& vm, const std::string& hostId,
                   int32_t vmState, const std::string& pendingAction, PassData& pass, SchedulerEnv& env) {
  if (state.cluster_maintenance_mode) return;
  auto owner = state.nodes.find(hostId);
  if (owner != state.nodes.end() && !owner->second.maintenance_mode && pass.ownerDead(owner->first, owner->second) &&
      pendingAction.empty() && vmState == kStateRunning) {
    failover(state, uuid, vm, pass, env);
  } else if (startTargetDead(state, vm, pass)) {
    reassignStart(state, uuid, vm, pass, env,
                  fmt::format("[DRS] Node '{}' died before starting VM '{}'.", vm.target_host_id, vm.name),
                  "start target died before starting the VM");
  }
}

}  // namespace

// ---------------------------------------------------------------- first walk

void firstWalk(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerEnv& env) {
  for (auto it = state.vms.begin(); it != state.vms.end();) {
    const std::string& uuid = it->first;
    VMRecord& vm = it->second;

    if (vm.pending_action == action::kDestroy) {
      // The owner's worker removes the definition last; until then the record stays.
      if (env.xmlMissing(vm.name)) {
        env.log(fmt::format("[MASTER-CLEANUP] Permanent removal of VM '{}' from cluster state.", vm.name));
        it = state.vms.erase(it);
        pass.changed = true;
        continue;
      }
      ++it;
      continue;
    }

    if (vm.pending_action == action::kStartPendingDeps) {
      auto deps = dependenciesSatisfied(state.vms, vm);
      if (deps.satisfied) {
        env.log(fmt::format("[DEPENDENCY] Dependencies of '{}' satisfied: starting now.", vm.name));
        env.journal().record(decision::aboutVm(pass.now, decision::kDependencyRelease, uuid, vm, {vm.target_host_id}, "dependencies running", {{"depends_on", vm.depends_on}, {"waited_seconds", pass.now - vm.dependency_wait_since}}));
        vm.pending_action = action::kStart;
        vm.pending_action_since = env.now();
        vm.dependency_wait_since = 0;
        pass.changed = true;
      } else if (pass.now - vm.dependency_wait_since > cfg.dependency_wait_timeout_seconds) {
        env.log(fmt::format(
            "[DEPENDENCY-TIMEOUT] '{}' not started: dependencies not satisfied within {} s ({}). "
            "Request cancelled, needs to be restarted manually.",
            vm.name, cfg.dependency_wait_timeout_seconds, deps.reason));
        env.journal().record(decision::aboutVm(pass.now, decision::kDependencyTimeout, uuid, vm, {vm.target_host_id}, deps.reason, {{"depends_on", vm.depends_on}, {"timeout_seconds", cfg.dependency_wait_timeout_seconds}}));
        vm.pending_action.clear();
        vm.target_host_id.clear();
        vm.pending_action_since = 0;
        vm.dependency_wait_since = 0;
        pass.changed = true;
      }
      ++it;
      continue;
    }

    // The load count and the failover test look at the record as it was.
    struct {
      int32_t state;
      std::string host_id, target_host_id, pending_action;
    } const before{vm.state, vm.host_id, vm.target_host_id, vm.pending_action};
    if (!vm.target_host_id.empty() && vm.pending_action.empty()) {
      env.log(fmt::format("[DRS-GUARD] Inconsistent state detected for VM {}. Target reset.", vm.name));
      vm.target_host_id.clear();
      vm.pending_action_since = 0;
      pass.changed = true;
    }

    if (before.state == kStateRunning || !before.pending_action.empty()) {
      pass.hostLoad[before.host_id]++;
      // A confirmed start leaves the target naming the owner until this pass resets it;
      // counted twice there, the VM just started would look worth moving.
      if (!before.target_host_id.empty() && before.target_host_id != before.host_id)
        pass.hostLoad[before.target_host_id]++;
    }

    failoverIfDue(state, uuid, vm, before.host_id, before.state, before.pending_action, pass, env);
    ++it;
  }
}

void failoverWalk(ClusterState& state, PassData& pass, SchedulerEnv& env) {
  for (auto& [uuid, vm] : state.vms) {
    if (vm.pending_action == action::kDestroy || vm.pending_action == action::kStartPendingDeps) continue;
    failoverIfDue(state, uuid, vm, vm.host_id, vm.state, vm.pending_action, pass, env);
  }
}

std::optional<int64_t> nextDeadCrossing(const ClusterState& state, const GuardConfig& cfg, const MasterTerm& term,
                                        int64_t now) {
  if (state.cluster_maintenance_mode) return std::nullopt;
  const int64_t threshold = cfg.heartbeat_dead_threshold_seconds;
  std::optional<int64_t> first;
  for (const auto& [host, node] : state.nodes) {
    if (node.maintenance_mode) continue;
    // Alive while last_heartbeat >= t - threshold: dead from the second after.
    int64_t at = node.last_heartbeat + threshold + 1;
    // A new term gives hosts the whole threshold from its start (PassData::ownerDead).
    if (!(host == term.previousMaster && !term.previousMasterSilent))
      at = std::max(at, term.startedAt + threshold + 1);
    if (at > now && (!first || at < *first)) first = at;
  }
  return first;
}

namespace {

// A pass's view at now; the failovers it orders are followed to their end in mem.
PassData startPass(const GuardConfig& cfg, int64_t now, SchedulerMemory& mem) {
  PassData pass;
  pass.now = now;
  pass.deadCutoff = now - cfg.heartbeat_dead_threshold_seconds;
  pass.term = mem.term;
  pass.mem = &mem;
  return pass;
}

// Hosts that went silent past the threshold, or came back, since the last pass that looked.
void journalHostChanges(const ClusterState& state, const GuardConfig& cfg, const PassData& pass,
                        SchedulerMemory& mem, SchedulerEnv& env) {
  for (const auto& [host, node] : state.nodes) {
    bool known = mem.deadHosts.count(host) > 0;
    if (!known && pass.ownerDead(host, node)) {
      env.journal().record(decision::hostDead(pass.now, host, node, cfg.heartbeat_dead_threshold_seconds));
      mem.deadHosts.insert(host);
    } else if (known && pass.alive(node)) {
      env.journal().record(decision::hostAlive(pass.now, host, node));
      mem.deadHosts.erase(host);
    }
  }
}

}  // namespace

bool failoverPass(ClusterState& state, const GuardConfig& cfg, int64_t now, SchedulerMemory& mem,
                  SchedulerEnv& env) {
  PassData pass = startPass(cfg, now, mem);
  journalHostChanges(state, cfg, pass, mem, env);
  failoverWalk(state, pass, env);
  return pass.changed;
}

// ---------------------------------------------------------------- watchdog

void watchdog(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerEnv& env) {
  for (auto& [uuid, vm] : state.vms) {
    if (vm.pending_action != action::kMigrate || vm.pending_action_since <= 0) continue;
    if (pass.now - vm.pending_action_since <= cfg.stuck_migration_timeout_seconds) continue;
    const int64_t now = env.now();

    const std::string oldTarget = vm.target_host_id;
    vm.target_host_id.clear();
    vm.pending_action.clear();
    vm.pending_action_since = 0;
    vm.migration_failure_count++;
    vm.last_migration_error = fmt::format(
        "no failure/success report received from worker within {} s (watchdog timeout)",
        cfg.stuck_migration_timeout_seconds);
    env.log(fmt::format(
        "[DRS-GUARD] Migration of VM '{}' stuck for over {} s (source {} -> target {}, attempt {}/{}). "
        "Aborting and clearing pending state.",
        vm.name, cfg.stuck_migration_timeout_seconds, vm.host_id, oldTarget,
        vm.migration_failure_count, cfg.migration_failure_threshold));
    env.journal().record(decision::aboutVm(pass.now, decision::kMigrationStuck, uuid, vm, {vm.host_id, oldTarget}, vm.last_migration_error, {{"attempt", vm.migration_failure_count}, {"threshold", cfg.migration_failure_threshold}}));
    if (vm.migration_failure_count >= cfg.migration_failure_threshold) {
      vm.migration_blacklisted_until = now + cfg.migration_blacklist_cooldown_seconds;
      env.log(fmt::format(
          "[MASTER-ALERT] VM '{}' failed migration {} times in a row and is excluded from automatic "
          "balancing for {} s. Manual intervention likely needed (worker never reported back - check "
          "connectivity/logs on {}).",
          vm.name, vm.migration_failure_count, cfg.migration_blacklist_cooldown_seconds, vm.host_id));
    }
    pass.changed = true;
  }
}

// ---------------------------------------------------------------- phases

namespace {

std::set<std::string> snapshotHosts(const ClusterState& state) {
  std::set<std::string> hosts;
  for (const auto& [uuid, vm] : state.vms)
    if (vm.state == kStateRunning && vm.has_snapshots) hosts.insert(vm.host_id);
  return hosts;
}

bool movable(const VMRecord& vm, int64_t now) {
  return vm.state == kStateRunning && vm.pending_action.empty() && !vm.has_passthrough &&
         !vm.has_snapshots && vm.migration_blacklisted_until < now;
}

// The first movable VM owned by host, or end().
std::map<std::string, VMRecord>::iterator chooseVm(ClusterState& state, const std::string& host,
                                                   int64_t now) {
  for (auto it = state.vms.begin(); it != state.vms.end(); ++it)
    if (it->second.host_id == host && movable(it->second, now)) return it;
  return state.vms.end();
}

bool cooldownPassed(const GuardConfig& cfg, const PassData& pass, const SchedulerMemory& mem) {
  return pass.now - mem.lastBalanceTime >= cfg.auto_balance_cooldown_seconds;
}

void orderMove(ClusterState& state, VMRecord& vm, const std::string& target, PassData& pass,
               SchedulerMemory& mem, SchedulerEnv& env) {
  const NodeRecord& node = state.nodes.at(target);
  if (node.power_state == "eco") {
    env.journal().record(decision::power(pass.now, decision::kWakeUp, target, node.host_ip, "migration target in eco"));
    env.wakeUpAndWait(node.host_ip);
  }
  const int64_t now = env.now();
  vm.target_host_id = target;
  vm.pending_action = action::kMigrate;
  vm.pending_action_since = now;
  mem.lastBalanceTime = now;
  pass.changed = true;
}

double ramPercent(const NodeRecord& n) {
  return static_cast<double>(n.resources.ram_used_mb) / static_cast<double>(n.resources.ram_total_mb) *
         100.0;
}

}  // namespace

void greenPhase(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerMemory& mem,
                SchedulerEnv& env) {
  const auto snapHosts = snapshotHosts(state);

  for (const auto& [host, node] : state.nodes) {
    int64_t load = pass.load(host);
    if (pass.alive(node) && !node.maintenance_mode && load > 0 && node.power_state == "eco") {
      env.log(fmt::format(
          "[GREEN-MODE] Auto-correction: node {} has {} active VMs but is in Eco! Forced wakeup...", host,
          load));
      env.journal().record(decision::power(pass.now, decision::kWakeUp, host, node.host_ip, fmt::format("green mode: {} active VMs on a host in eco", load)));
      env.wakeUpDetached(node.host_ip);
    }
  }

  if (!pass.migrationInFlight && cooldownPassed(cfg, pass, mem)) {
    std::string source;
    int64_t smallest = 999;
    for (const auto& [host, count] : pass.hostLoad) {
      auto n = state.nodes.find(host);
      if (n == state.nodes.end()) continue;
      const NodeRecord& node = n->second;
      bool snap = snapHosts.count(host) > 0;
      if (node.power_state == "eco" || node.maintenance_mode || !pass.alive(node)) continue;
      if (snap && count <= cfg.green_mode_consolidation_threshold) continue;
      if (count <= 0) continue;
      if (count < smallest) {
        smallest = count;
        source = host;
      }
    }

    if (!source.empty() && smallest <= cfg.green_mode_consolidation_threshold) {
      auto vmIt = chooseVm(state, source, pass.now);
      if (vmIt != state.vms.end()) {
        const HostRules rules(state.vms, vmIt->first, vmIt->second);
        std::string target;
        double bestScore = -999;
        PlacementCandidates cands;
        for (const auto& [host, node] : state.nodes) {
          const char* out = host == source                   ? "source"
                            : !pass.alive(node)              ? "dead"
                            : node.maintenance_mode          ? "maintenance"
                            : node.resources.ram_total_mb <= 0 ? "no memory figures"  // never a target
                            : rules.conflict(host)           ? "anti-affinity conflict"
                            : ramPercent(node) > cfg.green_mode_max_target_ram_percent ? "RAM above the ceiling"
                                                                                       : nullptr;
          if (out) {
            cands.push_back({host, out, out == std::string("RAM above the ceiling") ? ramPercent(node) : 0});
            continue;
          }
          double pct = ramPercent(node);
          double score = 100.0 - pct;
          if (snapHosts.count(host)) score += 30;
          if (rules.partner(host)) score += 50;
          cands.push_back({host, "", score});
          if (score > bestScore) {
            bestScore = score;
            target = host;
          }
        }
        if (!target.empty()) {
          env.log(fmt::format(
              "[GREEN-MODE/CONSOLIDATION] Migrating VM '{}' from {} to preferred target {} (Score: {:.1f}).",
              vmIt->second.name, source, target, bestScore));
          settleCandidates(cands, target, "lower score");
          env.journal().record(decision::move(pass.now, "consolidation", vmIt->first, vmIt->second, source, target, cands, {{"source_vms", smallest}, {"threshold", cfg.green_mode_consolidation_threshold}, {"score", bestScore}}));
          orderMove(state, vmIt->second, target, pass, mem, env);
        }
      }
    }
  }

  if (pass.migrationInFlight) return;
  for (const auto& [uuid, vm] : state.vms)
    if (!vm.target_host_id.empty()) return;
  for (const auto& [host, node] : state.nodes) {
    if (!pass.alive(node) || node.maintenance_mode || snapHosts.count(host) || pass.load(host) != 0 ||
        node.power_state != "boost" || host == state.master_node)
      continue;
    env.log(fmt::format("[GREEN-MODE] Node {} completely cleared and stable. Sending Eco-Profile command...",
                        host));
    env.journal().record(decision::power(pass.now, decision::kEco, host, node.host_ip, "green mode: no VMs and no move under way"));
    env.ecoDetached(node.host_ip);
  }
}

void balancingPhase(ClusterState& state, const GuardConfig& cfg, PassData& pass,
                    SchedulerMemory& mem, SchedulerEnv& env) {
  for (const auto& [host, node] : state.nodes) {
    if (pass.alive(node) && !node.maintenance_mode && node.power_state == "eco") {
      env.log(fmt::format("[BOOST-MODE] Green mode deactivated. Preventively waking up node {}...", host));
      env.journal().record(decision::power(pass.now, decision::kWakeUp, host, node.host_ip, "boost mode: every live host awake"));
      env.wakeUpDetached(node.host_ip);
    }
  }

  if (pass.migrationInFlight || !cooldownPassed(cfg, pass, mem)) return;

  std::string source;
  int64_t greatest = 0;
  for (const auto& [host, count] : pass.hostLoad) {
    auto n = state.nodes.find(host);
    if (n == state.nodes.end() || !pass.alive(n->second) || n->second.maintenance_mode) continue;
    if (count > greatest) {
      greatest = count;
      source = host;
    }
  }
  if (source.empty()) return;

  auto vmIt = chooseVm(state, source, pass.now);
  if (vmIt == state.vms.end()) return;
  const VMRecord& vm = vmIt->second;

  const HostRules rules(state.vms, vmIt->first, vm);
  std::string target;
  int64_t bestCount = 999;
  PlacementCandidates cands;
  for (const auto& [host, node] : state.nodes) {
    const char* out = host == source         ? "source"
                      : !pass.alive(node)     ? "dead"
                      : node.maintenance_mode ? "maintenance"
                      : rules.conflict(host)  ? "anti-affinity conflict"
                                              : nullptr;
    if (out) {
      cands.push_back({host, out});
      continue;
    }
    int64_t count = pass.load(host);
    cands.push_back({host, "", static_cast<double>(count)});
    if (count < bestCount) {
      bestCount = count;
      target = host;
    } else if (count == bestCount && !vm.affinity_with.empty() && !target.empty() &&
               rules.partner(host) && !rules.partner(target)) {
      target = host;
    }
  }

  if (target.empty() || bestCount >= greatest - 1) return;
  env.log(fmt::format(
      "[BOOST-MODE/LOAD-BALANCING] Balancing cluster: Migrating VM '{}' from overloaded node {} to "
      "underloaded node {}.",
      vm.name, source, target));
  settleCandidates(cands, target, "more VMs");
  env.journal().record(decision::move(pass.now, "balancing", vmIt->first, vm, source, target, cands, {{"source_vms", greatest}, {"target_vms", bestCount}}));
  orderMove(state, vmIt->second, target, pass, mem, env);
}

// ---------------------------------------------------------------- the pass

bool schedulerPass(ClusterState& state, const GuardConfig& cfg, int64_t now, SchedulerMemory& mem,
                   SchedulerEnv& env) {
  PassData pass = startPass(cfg, now, mem);
  journalHostChanges(state, cfg, pass, mem, env);
  for (auto it = mem.failovers.begin(); it != mem.failovers.end();) {
    auto vm = state.vms.find(it->first);
    const FailoverInFlight& f = it->second;
    if (vm != state.vms.end() && !f.target.empty() && vm->second.pending_action == action::kStart) {
      ++it;
      continue;
    }
    if (vm != state.vms.end() && !f.target.empty() && vm->second.state == kStateRunning && vm->second.host_id == f.target)
      env.journal().record(decision::aboutVm(now, decision::kFailoverDone, it->first, vm->second, {f.target}, "running on its new host", {{"duration_seconds", now - f.ownerLastHeartbeat}, {"since_decision_seconds", now - f.decidedAt}}));
    // Unplaced VMs are forgotten once their owner is back or they were handled otherwise.
    if (vm != state.vms.end() && f.target.empty() && vm->second.pending_action.empty() && vm->second.state == kStateRunning) {
      auto owner = state.nodes.find(vm->second.host_id);
      if (owner != state.nodes.end() && pass.ownerDead(owner->first, owner->second)) {
        ++it;
        continue;
      }
    }
    it = mem.failovers.erase(it);
  }

  settleCutMigrations(state, cfg, pass, env);
  firstWalk(state, cfg, pass, env);
  watchdog(state, cfg, pass, env);
  for (const auto& [uuid, vm] : state.vms)
    if (vm.pending_action == action::kMigrate) pass.migrationInFlight = true;

  if (!state.cluster_maintenance_mode) {
    if (state.mode == "green") greenPhase(state, cfg, pass, mem, env);
    else balancingPhase(state, cfg, pass, mem, env);
  }
  return pass.changed;
}

}  // namespace tarvo::guard

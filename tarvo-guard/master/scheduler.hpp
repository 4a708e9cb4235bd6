#pragma once
// The master's scheduler: one pass over the cluster state per monitor interval. Every
// decision is a plain function of the state, the configuration and the time; the side
// effects (power commands, the definition-file test, log lines) go through
// SchedulerEnv so tests can watch them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/records.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/core/state_store.hpp"
#include "tarvo-guard/journal/journal.hpp"
#include "tarvo-guard/placement/placement.hpp"

namespace tarvo::guard {

struct GuardContext;

class SchedulerEnv {
 public:
  virtual ~SchedulerEnv() = default;
  // Current time, for the timestamps a pass writes (a pass may wait on wake-ups).
  virtual int64_t now() = 0;
  // True only when the VM's definition file is reported absent.
  virtual bool xmlMissing(const std::string& vmName) = 0;
  // Boost profile, waited for; the result does not matter to the scheduler.
  virtual void wakeUpAndWait(const std::string& hostIp) = 0;
  // Power commands started as their own tasks, without the state lock.
  virtual void wakeUpDetached(const std::string& hostIp) = 0;
  virtual void ecoDetached(const std::string& hostIp) = 0;
  virtual void log(const std::string& line) = 0;
  // Where the pass's decisions are recorded.
  virtual JournalSink& journal() { return nullJournal(); }
};

// A failover ordered and not yet seen done: its duration is measured from the owner's
// last heartbeat.
struct FailoverInFlight {
  std::string target;
  int64_t ownerLastHeartbeat = 0;
  int64_t decidedAt = 0;
};

// Kept across passes for the life of the process.
struct SchedulerMemory {
  int64_t lastBalanceTime = 0;
  MasterTerm term;  // refreshed from the store before each pass
  std::set<std::string> deadHosts;  // declared dead in the journal and not back yet
  std::map<std::string, FailoverInFlight> failovers;  // by VM key
};

// Working data of one pass.
struct PassData {
  int64_t now = 0;         // time at the start of the pass
  int64_t deadCutoff = 0;  // alive: last_heartbeat >= deadCutoff
  MasterTerm term;
  std::map<std::string, int64_t> hostLoad;
  bool migrationInFlight = false;
  bool changed = false;
  SchedulerMemory* mem = nullptr;  // null when a phase runs alone (tests)

  bool alive(const NodeRecord& n) const { return n.last_heartbeat >= deadCutoff; }
  // Whether the VMs of `host` are to be started elsewhere. Failing over a host that was
  // only cut off from a master that just died would run its VMs twice, so a new term
  // gives every host the full threshold from its start; the replaced master only when it
  // was already silent then (a whole cluster started again).
  bool ownerDead(const std::string& host, const NodeRecord& n) const {
    if (alive(n)) return false;
    if (host == term.previousMaster && !term.previousMasterSilent) return true;
    return term.startedAt < deadCutoff;
  }
  int64_t load(const std::string& host) const {
    auto it = hostLoad.find(host);
    return it == hostLoad.end() ? 0 : it->second;
  }
};

// Copies has_snapshots and score from the score files in dir into existing host records.
void loadNodeScoresFromDisk(ClusterState& state, const std::string& dir);

// Lowest RAM use among live, non-maintenance hosts without anti-affinity conflict,
// with 0.5 off for hosts holding an affinity partner.
// Every host weighed goes into why, when given, with its verdict.
std::optional<std::string> chooseFailoverTarget(const ClusterState& state, const std::string& uuid,
                                                const VMRecord& vm, const PassData& pass,
                                                PlacementCandidates* why = nullptr);

// Orders the VM started on the best live host, when there is one (why, when given, is
// logged first; reason goes to the journal); without one the VM is left as it was.
void reassignStart(ClusterState& state, const std::string& uuid, VMRecord& vm, PassData& pass,
                   SchedulerEnv& env, const std::string& why = {}, const std::string& reason = {});

// Cleanup, dependency queue, consistency check, load count and failover.
void firstWalk(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerEnv& env);
// Aborts migrations pending longer than the stuck timeout.
void watchdog(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerEnv& env);
void greenPhase(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerMemory& mem,
                SchedulerEnv& env);
void balancingPhase(ClusterState& state, const GuardConfig& cfg, PassData& pass,
                    SchedulerMemory& mem, SchedulerEnv& env);

// One whole pass (after the score refresh); returns whether the state changed.
bool schedulerPass(ClusterState& state, const GuardConfig& cfg, int64_t now, SchedulerMemory& mem,
                   SchedulerEnv& env);

// The first second after `now` at which a host turns dead as the failover test sees it
// (its silence passes the threshold, or the term's grace for it ends); none when no host
// can (none outside maintenance, or cluster maintenance on).
std::optional<int64_t> nextDeadCrossing(const ClusterState& state, const GuardConfig& cfg, const MasterTerm& term,
                                        int64_t now);
// The failover test of the first walk alone, over every record: what a pass at a
// crossing does. Cleanup, the dependency queue, the consistency check, the watchdog and
// the phases of green mode and balancing wait for the regular pass, so their cadence
// (and every cooldown counted in passes) stays one pass per interval.
void failoverWalk(ClusterState& state, PassData& pass, SchedulerEnv& env);
bool failoverPass(ClusterState& state, const GuardConfig& cfg, int64_t now, SchedulerMemory& mem,
                  SchedulerEnv& env);

// The real environment over the daemon's context: boot-agent power commands through
// its PeerClient, the definition files under its layout, the process logger.
class DaemonSchedulerEnv : public SchedulerEnv {
 public:
  explicit DaemonSchedulerEnv(GuardContext& ctx) : ctx_(ctx) {}
  int64_t now() override;
  bool xmlMissing(const std::string& vmName) override;
  void wakeUpAndWait(const std::string& hostIp) override;
  void wakeUpDetached(const std::string& hostIp) override;
  void ecoDetached(const std::string& hostIp) override;
  void log(const std::string& line) override;
  JournalSink& journal() override;

 private:
  GuardContext& ctx_;
};

// Lock, score refresh, pass and state write, if this host is master.
// Returns whether a pass ran.
bool schedulerTick(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env);
// The same with failoverPass, at a crossing (no score refresh: failover weighs the
// heartbeats' figures).
bool failoverTick(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env);
// When the loop is to wake for a crossing, if this host is master.
std::optional<int64_t> crossingToWake(GuardContext& ctx);

// Sleep one monitor interval, tick; until keepGoing says no (checked before each sleep).
// A host crossing the dead threshold meanwhile gets a failoverTick at that second.
void runSchedulerLoop(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env,
                      const std::function<bool()>& keepGoing);

// The scheduler task: runSchedulerLoop forever with the real environment. Only one
// loop runs per process: a second call (a later master term) returns at once, since
// the first keeps serving every term.
void drsSchedulerLoop(GuardContext& ctx);

}  // namespace tarvo::guard

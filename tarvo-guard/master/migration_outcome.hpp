#pragma once
// A live migration whose source or target died: the surviving host's reports say how it
// ended, so the order is settled from them instead of waiting for the stuck-migration
// watchdog while the VM is down.

#include <string>

#include "common/records.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/master/scheduler.hpp"

namespace tarvo::guard {

enum class CutMigration {
  Waits,            // both hosts alive, both dead, no report since the death, or passthrough
  FailOver,         // the VM runs on neither host: order cleared, counted, VM started elsewhere
  KeptOnSource,     // the target died and the source still runs the VM: order cleared, counted
};

// How the pending migration of vm ended, judged from the state alone. A report counts
// only when it is stamped at or after the moment the other host crossed the dead
// threshold: the migration, if it was to end at all, has ended by then. A VM reported
// running on the target is confirmed by that heartbeat before any pass sees it.
CutMigration judgeCutMigration(const ClusterState& state, const VMRecord& vm, const GuardConfig& cfg,
                               const PassData& pass);

// Settles every migration judged above: the order goes, the attempt is counted as a
// failed one (blacklisting at the threshold), one line is logged, and a VM that runs
// nowhere is failed over by the usual placement unless the cluster is in maintenance.
void settleCutMigrations(ClusterState& state, const GuardConfig& cfg, PassData& pass, SchedulerEnv& env);

}  // namespace tarvo::guard

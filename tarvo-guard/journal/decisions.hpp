#pragma once
// The kinds of decision the journal holds, and the records of each, built from the values
// the decision weighed. Plain functions: the scheduler and the handlers call one per
// decision, in one line.

#include <cstdint>
#include <string>

#include "common/records.hpp"
#include "tarvo-guard/journal/journal.hpp"
#include "tarvo-guard/placement/placement.hpp"

namespace tarvo::guard::decision {

inline constexpr const char* kHostDead = "host_dead";
inline constexpr const char* kHostAlive = "host_alive";
inline constexpr const char* kFailover = "failover";
inline constexpr const char* kFailoverImpossible = "failover_impossible";
inline constexpr const char* kFailoverDone = "failover_done";
inline constexpr const char* kMigrationAsked = "migration_asked";
inline constexpr const char* kMigrationDone = "migration_done";
inline constexpr const char* kMigrationFailed = "migration_failed";
inline constexpr const char* kMigrationStuck = "migration_stuck";
inline constexpr const char* kMigrationSettled = "migration_settled";
inline constexpr const char* kWakeUp = "wake_up";
inline constexpr const char* kEco = "eco";
inline constexpr const char* kEvacuation = "maintenance_evacuation";
inline constexpr const char* kDependencyWait = "dependency_wait";
inline constexpr const char* kDependencyRelease = "dependency_release";
inline constexpr const char* kDependencyTimeout = "dependency_timeout";
inline constexpr const char* kAffinityRefusal = "affinity_refusal";
inline constexpr const char* kOrderFailed = "order_failed";
inline constexpr const char* kRoleGained = "role_gained";
inline constexpr const char* kRoleLost = "role_lost";
inline constexpr const char* kStateWriteFailed = "state_write_failed";

// A record of any kind.
JournalRecord make(int64_t now, const char* kind, std::vector<std::string> hosts, std::string reason,
                   json::Value inputs = json::Value::object());
// The same about one VM.
JournalRecord aboutVm(int64_t now, const char* kind, const std::string& uuid, const VMRecord& vm,
                      std::vector<std::string> hosts, std::string reason,
                      json::Value inputs = json::Value::object());

json::Value candidatesJson(const PlacementCandidates& cands);

JournalRecord hostDead(int64_t now, const std::string& host, const NodeRecord& n, int64_t threshold);
JournalRecord hostAlive(int64_t now, const std::string& host, const NodeRecord& n);
// target empty: no host could take the VM.
JournalRecord failover(int64_t now, const std::string& uuid, const VMRecord& vm, const std::string& from,
                       const std::string& target, const PlacementCandidates& cands, const std::string& why);
// A move ordered by the balancing ("balancing") or green ("consolidation") phase.
JournalRecord move(int64_t now, const char* phase, const std::string& uuid, const VMRecord& vm,
                   const std::string& source, const std::string& target, const PlacementCandidates& cands,
                   json::Value scores);
JournalRecord power(int64_t now, const char* kind, const std::string& host, const std::string& ip,
                    std::string reason);

}  // namespace tarvo::guard::decision

#pragma once
// The master's in-memory cluster state, its one lock, and the state file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/layout.hpp"
#include "common/records.hpp"
#include "tarvo-guard/core/order_waits.hpp"
#include "common/result.hpp"

namespace tarvo::guard {

// How the current master term began. A host cannot report while there is no master, so
// its silence from before the term is no proof of death; the master being replaced is
// the exception (it lost the lock), unless it had itself been silent for longer than the
// dead threshold already: then the whole cluster was down, and it is as silent as the rest.
struct MasterTerm {
  int64_t startedAt = 0;       // unix seconds; 0: no grace for anyone
  std::string previousMaster;  // master_node as the state file named it at the start
  bool previousMasterSilent = false;  // its last heartbeat was past the threshold at the start
};

// The term that begins at `now` over the state just taken over.
MasterTerm beginTerm(const ClusterState& state, int64_t now, int64_t deadThresholdSeconds);

// What a write answers, with Code::kRoleLost, when this process no longer holds the role
// of the term whose state it has in memory.
inline constexpr const char* kRoleLost = "master role lost: state not written";

// The state file's bytes in two parts: `rest` is the whole text but for the VM map,
// which goes in at `vmsAt`; `vms` is only valid until the state is encoded again.
struct StateText {
  std::string rest;
  size_t vmsAt = 0;
  std::string_view vms;
};

class StateStore {
 public:
  explicit StateStore(Layout layout = defaultLayout()) : layout_(std::move(layout)) {}

  // stateMutex: guards `state` and the writing of the state file. Not re-entrant.
  std::mutex mu;
  ClusterState state;
  MasterTerm term;  // also under mu
  // Workers waiting for their next order; woken after each write of the state file.
  OrderWaits orderWaits;

  // The master term this process holds, 0 for none. Set by the election without mu, so
  // that ending a term never waits for a pass or a request that holds mu.
  void holdTerm(uint64_t t) { heldTerm_.store(t); }
  // Caller holds mu: the state in memory is the one taken over at the start of term t.
  void adoptTerm(uint64_t t) { stateTerm_ = t; }
  // Caller holds mu: this process still holds the role of the term whose state is in
  // memory. A pass or request that waited on mu while the term ended finds it false.
  bool holdsRole() const { return stateTerm_ != 0 && heldTerm_.load() == stateTerm_; }

  // Caller holds mu. Writes the whole state (indented) to the temporary file, flushes it
  // to the disk and renames it into place. Fails with Code::kRoleLost (message kRoleLost),
  // with nothing written, unless holdsRole(). The first failure of a run is a
  // "[MASTER-ALERT]" line, a new reason within it a "[STATE-ERROR]" line, and the save
  // that ends it a line too; the file keeps its last good state, memory all changes.
  Result<void> flushStateToDisk();
  // Caller holds mu. The state as the file holds it: json::toJson(state, true), with the
  // hosts and VMs that did not change since the last call reused from then.
  std::string encodeState();
  // The same in parts, as the state file is written: the VM map, most of the file, is
  // not copied.
  StateText encodeStateText();
  // Caller holds mu. Merges the file into memory; an unreadable or invalid file changes
  // nothing, a wrongly typed value is skipped. A file that exists but cannot be read or
  // taken whole is first kept aside (damagedStateName) with a "[MASTER-ALERT]" line:
  // the state written after the takeover would otherwise replace it, and with it every
  // rule, pending action and record of a VM on a dead host, for good.
  void loadStateFromDisk(int64_t now);

  const Layout& layout() const { return layout_; }

  // State file writes of this process, for the metrics.
  struct WriteStats {
    std::atomic<uint64_t> writes{0}, failures{0};
    std::atomic<double> seconds{0};  // all writes' time together
    std::atomic<double> lastSeconds{0};
  };
  const WriteStats& writeStats() const { return writeStats_; }

 private:
  WriteStats writeStats_;
  Result<void> writeStateFile();

  Layout layout_;
  std::string lastWriteError_;  // under mu: the failure already logged, "" after a success
  // A heartbeat changes one host and its VMs: the rest need not be encoded again.
  json::MapCache<NodeRecord> nodeText_;
  json::MapCache<VMRecord> vmText_;
  size_t lastSize_ = 0;
  std::atomic<uint64_t> heldTerm_{0};
  uint64_t stateTerm_ = 0;
};

// Where a damaged state file found at `now` is kept: next to it, named with the local time
// ("tarvo-state.json.damaged-20261216-004512"); taken names get "-1", "-2", ...
std::string damagedStateName(const std::string& stateFile, int64_t now,
                             const std::function<bool(const std::string&)>& taken);

// Readers outside the master: a fresh state parsed from the file each time, never merged.
// readable: the file could be read (else error is the read error); parsed: it was valid
// JSON with every value of the right type (else error is the parse or type error).
struct StateFileRead {
  bool readable = false;
  bool parsed = false;
  std::string error;
  ClusterState state;
};
StateFileRead readStateFile(const std::string& path);

}  // namespace tarvo::guard

#pragma once
// The tasks of each cycle: what the state file addresses to this host (start, stop,
// destroy, and live migrations handed to the migration unit), then the sweep of local
// domains that belong elsewhere.

#include <string>

#include "common/records.hpp"
#include "common/virt/hypervisor.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/worker/migration.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- decisions

enum class TaskKind { None, Start, Stop, Destroy, Migrate };

// The first rule that matches a record for this host.
TaskKind taskFor(const VMRecord& vm, const std::string& nodeName);

enum class GhostAction { Leave, Undefine, KillAndUndefine };

// What the sweep does with a local domain in the given state whose record (nullptr when
// the cluster does not know it) says where it belongs.
GhostAction ghostActionFor(int state, const VMRecord* record, const std::string& nodeName);

// ---------------------------------------------------------------- the unit

class TaskPass {
 public:
  TaskPass(GuardContext& ctx, virt::Hypervisor& hv, Migrations& migrations)
      : ctx_(ctx), hv_(hv), migrations_(migrations) {}

  void run();

 private:
  void dispatch(virt::HvConnection& conn, const ClusterState& state, const std::string& uuid, const VMRecord& vm);
  void startAssignedVM(virt::HvConnection& conn, const std::string& name);
  void stopAssignedVM(virt::HvConnection& conn, const std::string& name);
  void destroyAssignedVM(virt::HvConnection& conn, const std::string& name);
  void migrateIfDue(const ClusterState& state, const std::string& uuid, const VMRecord& vm);
  void ghostSweep(virt::HvConnection& conn, const ClusterState& state);

  GuardContext& ctx_;
  virt::Hypervisor& hv_;
  Migrations& migrations_;
};

}  // namespace tarvo::guard

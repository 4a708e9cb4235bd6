#pragma once
// What every host does each cycle: the heartbeat to the master with the definition sync
// and the score file (reportToMaster), the tasks the state file addresses to this host
// and the sweep of VMs that belong elsewhere (fetchAndExecuteTasks), and live
// migrations on background threads (migrateAssignedVM).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/records.hpp"
#include "tarvo-guard/core/context.hpp"
#include "common/virt/hypervisor.hpp"

namespace tarvo::guard {

using virt::HvConnect;
using virt::HvConnection;
using virt::HvDomain;
using virt::Hypervisor;
using virt::makeLibvirtHypervisor;

// ---------------------------------------------------------------- decisions

enum class TaskKind { None, Start, Stop, Destroy, Migrate };

// The first rule that matches a record for this host.
TaskKind taskFor(const VMRecord& vm, const std::string& nodeName);

// The two migration sets, safe for concurrent use.
class MigrationSets {
 public:
  bool inProgress(const std::string& name) const;
  // Adds the name; false when it was already there.
  bool begin(const std::string& name);
  void end(const std::string& name);
  void recordSuccess(const std::string& name, int64_t now);
  // Succeeded less than 60 seconds before now.
  bool recentlyMigrated(const std::string& name, int64_t now) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> inProgress_;
  std::map<std::string, int64_t> recent_;
};

enum class GhostAction { Leave, Undefine, KillAndUndefine };

// What the sweep does with a local domain in the given state whose record (nullptr when
// the cluster does not know it) says where it belongs.
GhostAction ghostActionFor(int state, const VMRecord* record, const std::string& nodeName);

// Whether the definition file must be (re)written: it is missing, or the domain runs
// and the file differs.
bool definitionNeedsWrite(const std::optional<std::string>& fileContent, int state,
                          const std::string& xml);

// 100 - used share in percent, plus 40 with snapshots; nullopt when total is 0.
std::optional<double> hostScore(int64_t totalMb, int64_t usedMb, bool hasSnapshots);

// The failure reason of a migration command that ended without a time-out.
std::string migrationFailureReason(const CommandResult& r);

// A failure message with the figures that change from try to try masked ("after 5001
// milliseconds", "with 0 bytes received" from the HTTP client), so that one outage
// reads as one failure. Addresses, ports and statuses are kept.
std::string failureShape(const std::string& m);

// The log throttle of heartbeat failures; messages are compared by their shape.
class HeartbeatFailures {
 public:
  // Returns the line to log for message m at now, or nullopt when it is throttled.
  std::optional<std::string> fail(const std::string& m, int64_t now);
  // Returns the recovery line once after failures.
  std::optional<std::string> succeed();
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
  std::string lastError_;
  int64_t lastErrorAt_ = 0;
};

// A name usable as a file name under the definition directory.
bool safeVmFileName(const std::string& name);

// ---------------------------------------------------------------- the worker

class Worker {
 public:
  Worker(GuardContext& ctx, Hypervisor& hv) : ctx_(ctx), hv_(hv) {}
  // On the local libvirt daemon at the layout's socket.
  explicit Worker(GuardContext& ctx)
      : ctx_(ctx), ownHv_(makeLibvirtHypervisor(ctx.layout.libvirtSocket)), hv_(*ownHv_) {}
  // Waits for running migration tasks, so a test never outlives them. The daemon ends
  // with exit() and never destroys its Worker, so it does not wait.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void reportToMaster();
  void fetchAndExecuteTasks();

  // Runs one migration on the calling thread; the name must already be in progress.
  void migrateAssignedVM(const std::string& uuid, const std::string& name,
                         const std::string& targetIp, const std::string& targetHost);
  void reportMigrationFailure(const std::string& uuid, const std::string& name,
                              const std::string& reason);
  void reportMigrationSuccess(const std::string& uuid, const std::string& name,
                              const std::string& targetHost);

  // Blocks until every migration task started so far has ended.
  void waitForMigrations();

  MigrationSets& migrations() { return sets_; }
  bool heartbeatFailing() const { return failures_.failing(); }

 private:
  void heartbeatFailed(const std::string& m);
  void syncDefinition(HvDomain& d, const std::string& name, int state);
  void startAssignedVM(HvConnection& conn, const std::string& name);
  void stopAssignedVM(HvConnection& conn, const std::string& name);
  void destroyAssignedVM(HvConnection& conn, const std::string& name);
  void launchMigration(const std::string& uuid, const std::string& name,
                       const std::string& targetIp, const std::string& targetHost);
  void ghostSweep(HvConnection& conn, const ClusterState& state);
  CommandResult virsh(std::vector<std::string> argv,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  GuardContext& ctx_;
  std::unique_ptr<Hypervisor> ownHv_;
  Hypervisor& hv_;
  HeartbeatFailures failures_;
  MigrationSets sets_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace tarvo::guard

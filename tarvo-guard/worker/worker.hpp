#pragma once
// What every host does each cycle, in three units: the heartbeat to the master with the
// definition sync and the score file (heartbeat.hpp), the tasks the state file addresses
// to this host and the sweep of VMs that belong elsewhere (tasks.hpp), and live
// migrations on background threads (migration.hpp). Worker puts them together.

#include <memory>
#include <string>

#include "common/process.hpp"
#include "common/records.hpp"
#include "common/virt/hypervisor.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/worker/heartbeat.hpp"
#include "tarvo-guard/worker/isolation.hpp"
#include "tarvo-guard/worker/migration.hpp"
#include "tarvo-guard/worker/order_wait.hpp"
#include "tarvo-guard/worker/support.hpp"
#include "tarvo-guard/worker/tasks.hpp"

namespace tarvo::guard {

using virt::HvConnect;
using virt::HvConnection;
using virt::HvDomain;
using virt::Hypervisor;
using virt::makeLibvirtHypervisor;

class Worker {
 public:
  Worker(GuardContext& ctx, Hypervisor& hv) : Worker(ctx, nullptr, &hv) {}
  // On the local libvirt daemon at the layout's socket.
  explicit Worker(GuardContext& ctx) : Worker(ctx, makeLibvirtHypervisor(ctx.layout.libvirtSocket), nullptr) {}
  // Waits for running migration tasks, so a test never outlives them. The daemon ends
  // with exit() and never destroys its Worker, so it does not wait.
  ~Worker() { waitForMigrations(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void reportToMaster() { heartbeat_.report(); }
  void fetchAndExecuteTasks() { tasks_.run(); }
  // The pause after a cycle: ends early when the master writes this host an order.
  void pauseForOrders(double seconds) { orders_.pause(seconds); }
  // After the heartbeat, with the isolation response on: whether this host is cut off.
  bool isolationCheck() { return isolation_.check(heartbeat_.lastDelivered()); }

  // Runs one migration on the calling thread; the name must already be in progress.
  void migrateAssignedVM(const std::string& uuid, const std::string& name, const std::string& targetIp,
                         const std::string& targetHost) {
    migrations_.migrate(uuid, name, targetIp, targetHost);
  }
  void reportMigrationFailure(const std::string& uuid, const std::string& name, const std::string& reason) {
    migrations_.reportFailure(uuid, name, reason);
  }
  void reportMigrationSuccess(const std::string& uuid, const std::string& name, const std::string& targetHost) {
    migrations_.reportSuccess(uuid, name, targetHost);
  }

  // Blocks until every migration task started so far has ended.
  void waitForMigrations() { migrations_.waitAll(); }

  MigrationSets& migrations() { return migrations_.sets(); }
  bool heartbeatFailing() const { return heartbeat_.failing(); }

 private:
  // hv, or the one it owns when hv is null.
  Worker(GuardContext& ctx, std::unique_ptr<Hypervisor> own, Hypervisor* hv)
      : ownHv_(std::move(own)),
        hv_(hv ? *hv : *ownHv_),
        heartbeat_(ctx, hv_),
        migrations_(ctx),
        tasks_(ctx, hv_, migrations_),
        orders_(ctx),
        probe_(ctx),
        isolation_(ctx, hv_, probe_) {}

  std::unique_ptr<Hypervisor> ownHv_;
  Hypervisor& hv_;
  Heartbeat heartbeat_;
  Migrations migrations_;
  TaskPass tasks_;
  OrderWait orders_;
  NetworkProbe probe_;
  IsolationWatch isolation_;
};

}  // namespace tarvo::guard

// tarvo-guard: the high-availability daemon every host runs.

#include <memory>
#include <string>

#include "common/log.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/election.hpp"
#include "tarvo-guard/core/startup.hpp"
#include "tarvo-guard/master/scheduler.hpp"
#include "tarvo-guard/worker/hypervisor.hpp"
#include "tarvo-guard/worker/worker.hpp"

using namespace tarvo;
using namespace tarvo::guard;

int main() {
  // Before any other thread exists, so that every thread inherits the blocked mask and
  // termination signals reach only the signal task.
  startSignalTask();

  Logger::instance().setStdout(true);
  logLine("--- TARVO-GUARD: Starting High Availability Daemon (C++20 build) ---");

  static GuardContext ctx;  // lives until the process ends; other threads hold on to it
  ctx.config = loadLocalConfig(ctx.layout.guardConfig());

  // Security set-ups: the boot agent client, the REST server's token and TLS, and the
  // master API client.
  // TODO(wire): initBootAgentClient(ctx); initAPISecurity(ctx); initAPIClient(ctx);

  std::string err;
  ctx.nodeName = readHostName(&err);
  if (!err.empty()) fatalf("[FATAL] Unable to read hostname: {}", err);
  logf("[INIT] Node identified as: {} (Management IP: {})", ctx.nodeName, ctx.config.management_ip);

  waitForSharedStorage(ctx.layout, *ctx.clock);
  prepareScoresDir(ctx.layout);
  logLine("[INIT] Shared storage and scores directory online. Proceeding with election...");

  std::unique_ptr<FileMasterLock> lock = FileMasterLock::open(ctx.layout.lockFile(), &err);
  if (!lock) fatalf("[FATAL] Unable to access {}: {}", ctx.layout.lockFile(), err);

  static std::unique_ptr<Hypervisor> hypervisor = makeLibvirtHypervisor(ctx.layout.libvirtSocket);
  static Worker worker(ctx, *hypervisor);
  static GuardHooks hooks;
  hooks.reportToMaster = [] { worker.reportToMaster(); };
  hooks.fetchAndExecuteTasks = [] { worker.fetchAndExecuteTasks(); };
  hooks.schedulerLoop = [] { drsSchedulerLoop(ctx); };
  // TODO(wire): hooks.makeRestServer (REST server).

  static MasterServices services(ctx, hooks);
  static NodeLoop loop(ctx, *lock, services, hooks);
  armShutdown(&loop);
  loop.runForever();
}

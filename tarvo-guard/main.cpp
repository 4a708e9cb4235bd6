// tarvo-guard: the high-availability daemon every host runs.

#include <memory>
#include <string>

#include "common/cli.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/api_security.hpp"
#include "tarvo-guard/core/election.hpp"
#include "tarvo-guard/core/peer_client.hpp"
#include "tarvo-guard/core/rest_server.hpp"
#include "tarvo-guard/core/startup.hpp"
#include "tarvo-guard/master/observe_api.hpp"
#include "tarvo-guard/master/routes.hpp"
#include "tarvo-guard/master/scheduler.hpp"
#include "common/virt/hypervisor.hpp"
#include "tarvo-guard/provisioning/provisioning.hpp"
#include "tarvo-guard/worker/worker.hpp"

using namespace tarvo;
using namespace tarvo::guard;

namespace {

ApiRoutes apiRoutes() {
  ApiRoutes routes = masterRoutes();
  const ApiRoutes& provisioning = provisioningRoutes();
  routes.insert(routes.end(), provisioning.begin(), provisioning.end());
  const ApiRoutes& observe = observeRoutes();
  routes.insert(routes.end(), observe.begin(), observe.end());
  return routes;
}

}  // namespace

int main(int argc, char** argv) {
  ignoreSigpipe();
  if (int rc = daemonArguments(argc, argv, "tarvo-guard",
                               "The Tarvo HA daemon: election, heartbeats, tasks and, on the master,\n"
                               "the REST API and the scheduler. Reads /etc/tarvo/guard.json.");
      rc >= 0)
    return rc;
  // Before any other thread exists, so that every thread inherits the blocked mask and
  // termination signals reach only the signal task.
  startSignalTask();

  Logger::instance().setStdout(true);
  logLine("--- TARVO-GUARD: Starting High Availability Daemon (C++20 build) ---");
  if (auto limit = raiseOpenFileLimit(); !limit) logf("[WARNING] Limite dei file aperti invariato: {}", limit.error());

  static GuardContext ctx;  // lives until the process ends; other threads hold on to it
  ctx.config = loadLocalConfig(ctx.layout.guardConfig());
  // Only a master records; every host can read it back once it is master.
  ctx.journalPath = journalFile(ctx.layout);
  static Journal journal({.path = ctx.journalPath, .maxBytes = ctx.config.journal_max_bytes});
  journal.start();
  ctx.journal = &journal;

  // Security set-ups: the boot agent client, the REST server's token and TLS, and the
  // master API client.
  initBootAgentClient(ctx);
  initAPISecurity(ctx);
  initAPIClient(ctx);

  auto name = hostName();
  if (!name) fatalf("[FATAL] Unable to read hostname: {}", name.error());
  ctx.nodeName = *name;
  logf("[INIT] Node identified as: {} (Management IP: {})", ctx.nodeName, ctx.config.management_ip);

  waitForSharedStorage(ctx.layout, *ctx.clock);
  prepareScoresDir(ctx.layout);
  logLine("[INIT] Shared storage and scores directory online. Proceeding with election...");

  auto opened = FileMasterLock::open(ctx.layout.lockFile());
  if (!opened) fatalf("[FATAL] Unable to access {}: {}", ctx.layout.lockFile(), opened.error());
  std::unique_ptr<FileMasterLock> lock = std::move(*opened);

  static std::unique_ptr<Hypervisor> hypervisor = makeLibvirtHypervisor(ctx.layout.libvirtSocket);
  static Worker worker(ctx, *hypervisor);
  static GuardHooks hooks;
  hooks.reportToMaster = [] { worker.reportToMaster(); };
  hooks.fetchAndExecuteTasks = [] { worker.fetchAndExecuteTasks(); };
  hooks.pause = [](double seconds) { worker.pauseForOrders(seconds); };
  if (ctx.config.isolationPowerOff()) hooks.isolationCheck = [] { return worker.isolationCheck(); };
  hooks.schedulerLoop = [] { drsSchedulerLoop(ctx); };
  static const ApiRoutes api = apiRoutes();
  hooks.makeRestServer = [] { return std::make_shared<RestServer>(ctx, api); };

  static MasterServices services(ctx, hooks);
  static NodeLoop loop(ctx, *lock, services, hooks);
  armShutdown(&loop);
  loop.runForever();
}

#pragma once
// The control API's handlers in the REST server's route table, for tests.

#include <string>

#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/master/cluster_exec.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/maintenance_api.hpp"
#include "tarvo-guard/master/vm_api.hpp"

namespace tarvo::guard::testing {

using HandlerFn = void (*)(GuardContext&, const http::Request&, http::Response&);

struct Route {
  const char* path;
  HandlerFn handler;
  http::Handler ApiHandlers::*slot;
};

inline const Route kControlRoutes[] = {
    {"/api/v1/heartbeat", handleHeartbeat, &ApiHandlers::handleHeartbeat},
    {"/api/v1/vm/action", handleVMAction, &ApiHandlers::handleVMAction},
    {"/api/v1/vm/dependencies", handleSetVMDependencies, &ApiHandlers::handleSetVMDependencies},
    {"/api/v1/vm/affinity", handleSetVMAffinity, &ApiHandlers::handleSetVMAffinity},
    {"/api/v1/vm/start-all", handleStartAllVMs, &ApiHandlers::handleStartAllVMs},
    {"/api/v1/vm/migration-failed", handleMigrationFailed, &ApiHandlers::handleMigrationFailed},
    {"/api/v1/vm/migration-succeeded", handleMigrationSucceeded, &ApiHandlers::handleMigrationSucceeded},
    {"/api/v1/node/maintenance", handleMaintenance, &ApiHandlers::handleMaintenance},
    {"/api/v1/cluster/maintenance", handleClusterMaintenance, &ApiHandlers::handleClusterMaintenance},
    {"/api/v1/cluster/shutdown-all", handleShutdownAllVMs, &ApiHandlers::handleShutdownAllVMs},
    {"/api/v1/cluster/mode", handleSetMode, &ApiHandlers::handleSetMode},
    {"/api/v1/cluster/exec", handleMasterClusterExec, &ApiHandlers::handleMasterClusterExec},
    {"/api/v1/cluster/users", handleMasterUserSync, &ApiHandlers::handleMasterUserSync},
};

inline std::string pathOf(HandlerFn h) {
  for (const auto& r : kControlRoutes)
    if (r.handler == h) return r.path;
  return "/unknown";
}

inline ApiHandlers controlApiHandlers(GuardContext& ctx) {
  ApiHandlers handlers;
  for (const auto& r : kControlRoutes) {
    HandlerFn h = r.handler;
    handlers.*r.slot = [&ctx, h](const http::Request& q, http::Response& s) { h(ctx, q, s); };
  }
  return handlers;
}

}  // namespace tarvo::guard::testing

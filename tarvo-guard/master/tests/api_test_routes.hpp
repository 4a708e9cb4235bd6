#pragma once
// The control API's routes as the REST server serves them, for tests.

#include <string>

#include "common/http/server.hpp"
#include "common/http/wrappers.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/maintenance_api.hpp"
#include "tarvo-guard/master/vm_api.hpp"

namespace tarvo::guard::testing {

using HandlerFn = void (*)(GuardContext&, const http::Request&, http::Response&);

struct Route {
  const char* path;
  HandlerFn handler;
};

inline constexpr Route kControlRoutes[] = {
    {"/api/v1/heartbeat", handleHeartbeat},
    {"/api/v1/vm/action", handleVMAction},
    {"/api/v1/vm/dependencies", handleSetVMDependencies},
    {"/api/v1/vm/affinity", handleSetVMAffinity},
    {"/api/v1/vm/start-all", handleStartAllVMs},
    {"/api/v1/vm/migration-failed", handleMigrationFailed},
    {"/api/v1/vm/migration-succeeded", handleMigrationSucceeded},
    {"/api/v1/node/maintenance", handleMaintenance},
    {"/api/v1/cluster/maintenance", handleClusterMaintenance},
    {"/api/v1/cluster/shutdown-all", handleShutdownAllVMs},
    {"/api/v1/cluster/mode", handleSetMode},
};

inline std::string pathOf(HandlerFn h) {
  for (const auto& r : kControlRoutes)
    if (r.handler == h) return r.path;
  return "/unknown";
}

inline http::Router apiTestRouter(GuardContext& ctx) {
  http::Router router;
  for (const auto& r : kControlRoutes) {
    HandlerFn h = r.handler;
    http::BearerAuth auth;
    auth.token = ctx.apiToken;
    router.handle(r.path, http::enableCORS(http::requireBearer(
                              auth, [&ctx, h](const http::Request& q, http::Response& s) { h(ctx, q, s); })));
  }
  return router;
}

}  // namespace tarvo::guard::testing

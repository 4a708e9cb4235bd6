#include "tarvo-guard/core/api_routes.hpp"

#include "common/http/wrappers.hpp"

namespace tarvo::guard {

const std::vector<ApiRoute>& apiRoutes() {
  static const std::vector<ApiRoute> routes = {
      {"/api/v1/heartbeat", &ApiHandlers::handleHeartbeat},
      {"/api/v1/vm/action", &ApiHandlers::handleVMAction},
      {"/api/v1/vm/dependencies", &ApiHandlers::handleSetVMDependencies},
      {"/api/v1/vm/affinity", &ApiHandlers::handleSetVMAffinity},
      {"/api/v1/vm/start-all", &ApiHandlers::handleStartAllVMs},
      {"/api/v1/vm/migration-failed", &ApiHandlers::handleMigrationFailed},
      {"/api/v1/vm/migration-succeeded", &ApiHandlers::handleMigrationSucceeded},
      {"/api/v1/node/maintenance", &ApiHandlers::handleMaintenance},
      {"/api/v1/cluster/maintenance", &ApiHandlers::handleClusterMaintenance},
      {"/api/v1/cluster/shutdown-all", &ApiHandlers::handleShutdownAllVMs},
      {"/api/v1/vm/create", &ApiHandlers::createVMHandler},
      {"/api/v1/storage/register", &ApiHandlers::registerStoragePoolHandler},
      {"/api/v1/storage/list", &ApiHandlers::listStoragePoolsHandler},
      {"/api/v1/iso/list", &ApiHandlers::listISOsHandler},
      {"/api/v1/network/list", &ApiHandlers::listNetworksHandler},
      {"/api/v1/cluster/mode", &ApiHandlers::handleSetMode},
      {"/api/v1/cluster/exec", &ApiHandlers::handleMasterClusterExec},
      {"/api/v1/cluster/users", &ApiHandlers::handleMasterUserSync},
  };
  return routes;
}

namespace {

http::BearerAuth apiAuth(const GuardContext& ctx) {
  http::BearerAuth auth;
  auth.required = ctx.config.apiRequireAuth();
  auth.token = ctx.apiToken;
  return auth;
}

}  // namespace

http::Handler requireAPIAuth(const GuardContext& ctx, http::Handler next) {
  return http::requireBearer(apiAuth(ctx), std::move(next));
}

bool saveOrRefuse(GuardContext& ctx, http::Response& res) {
  if (ctx.store.flushStateToDisk() != kRoleLost) return true;
  http::errorReply(res, 503, kRoleLost);
  return false;
}

http::Router buildApiRouter(const GuardContext& ctx, const ApiHandlers& handlers) {
  http::Router router;
  for (const auto& route : apiRoutes())
    router.handle(route.path, http::enableCORS(requireAPIAuth(ctx, handlers.*route.handler)),
                  http::corsHeadCheck(http::bearerHeadCheck(apiAuth(ctx))));
  return router;
}

}  // namespace tarvo::guard

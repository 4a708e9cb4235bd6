#pragma once
// The master REST API's route table. Every route is enableCORS around requireAPIAuth
// around its handler; a handler left empty answers the plain 404 until it exists.

#include <string>
#include <vector>

#include "common/http/server.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

struct ApiHandlers {
  http::Handler handleHeartbeat;              // /api/v1/heartbeat
  http::Handler handleVMAction;               // /api/v1/vm/action
  http::Handler handleSetVMDependencies;      // /api/v1/vm/dependencies
  http::Handler handleSetVMAffinity;          // /api/v1/vm/affinity
  http::Handler handleStartAllVMs;            // /api/v1/vm/start-all
  http::Handler handleMigrationFailed;        // /api/v1/vm/migration-failed
  http::Handler handleMigrationSucceeded;     // /api/v1/vm/migration-succeeded
  http::Handler handleMaintenance;            // /api/v1/node/maintenance
  http::Handler handleClusterMaintenance;     // /api/v1/cluster/maintenance
  http::Handler handleShutdownAllVMs;         // /api/v1/cluster/shutdown-all
  http::Handler createVMHandler;              // /api/v1/vm/create
  http::Handler registerStoragePoolHandler;   // /api/v1/storage/register
  http::Handler listStoragePoolsHandler;      // /api/v1/storage/list
  http::Handler listISOsHandler;              // /api/v1/iso/list
  http::Handler listNetworksHandler;          // /api/v1/network/list
  http::Handler handleSetMode;                // /api/v1/cluster/mode
  http::Handler handleMasterClusterExec;      // /api/v1/cluster/exec
  http::Handler handleMasterUserSync;         // /api/v1/cluster/users
};

struct ApiRoute {
  const char* path;
  http::Handler ApiHandlers::*handler;
};

// The eighteen paths, each with its handler slot.
const std::vector<ApiRoute>& apiRoutes();

// The bearer check with the daemon's texts; passes everything when "api_require_auth"
// is false.
http::Handler requireAPIAuth(const GuardContext& ctx, http::Handler next);

// A handler written as a plain function of the context, bound to ctx for a route slot.
using ContextHandler = void (*)(GuardContext&, const http::Request&, http::Response&);
inline http::Handler bindHandler(GuardContext& ctx, ContextHandler h) {
  return [&ctx, h](const http::Request& req, http::Response& res) { h(ctx, req, res); };
}

// Caller holds ctx.store.mu. Saves the state after a request's change. False, with the 503
// answer made, when this process lost the role and nothing was written; any other failed
// write was logged by the store and leaves the request's answer to the caller.
[[nodiscard]] bool saveOrRefuse(GuardContext& ctx, http::Response& res);

// A fresh route table for one master term.
http::Router buildApiRouter(const GuardContext& ctx, const ApiHandlers& handlers);

}  // namespace tarvo::guard

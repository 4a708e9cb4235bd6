#include "tarvo-guard/master/routes.hpp"

#include "tarvo-guard/master/cluster_exec.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/maintenance_api.hpp"
#include "tarvo-guard/master/vm_api.hpp"
#include "tarvo-guard/core/order_waits.hpp"

namespace tarvo::guard {

const ApiRoutes& masterRoutes() {
  static const ApiRoutes routes = {
      {"/api/v1/heartbeat", {"POST"}, handleHeartbeat},
      {kOrderWaitPath, {"POST"}, handleOrderWait},
      {"/api/v1/vm/action", {"POST"}, handleVMAction, ignoreVMAction},
      {"/api/v1/vm/dependencies", {"POST"}, handleSetVMDependencies},
      {"/api/v1/vm/affinity", {"POST"}, handleSetVMAffinity},
      {"/api/v1/vm/start-all", {"POST"}, handleStartAllVMs},
      {"/api/v1/vm/migration-failed", {"POST"}, handleMigrationFailed},
      {"/api/v1/vm/migration-succeeded", {"POST"}, handleMigrationSucceeded},
      {"/api/v1/node/maintenance", {"POST"}, handleMaintenance},
      {"/api/v1/cluster/maintenance", {"POST"}, handleClusterMaintenance},
      {"/api/v1/cluster/shutdown-all", {"POST"}, handleShutdownAllVMs},
      {"/api/v1/cluster/mode", {"POST"}, handleSetMode},
      {"/api/v1/cluster/exec", {"POST"}, handleMasterClusterExec},
      {"/api/v1/cluster/users", {"POST"}, handleMasterUserSync},
  };
  return routes;
}

}  // namespace tarvo::guard

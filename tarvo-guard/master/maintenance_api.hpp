#pragma once
// Control API for hosts and the cluster: migration reports from workers, host
// maintenance with evacuation, cluster maintenance, bulk shutdown and the cluster mode.

#include <string>

#include "common/http/message.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

struct NodeMaintenanceRequest {
  std::string host_id;
  bool maintenance = false;

  static void fields(auto& s, auto& v) {
    v("host_id", s.host_id);
    v("maintenance", s.maintenance);
  }
};

struct ClusterMaintenanceRequest {
  bool enabled = false;

  static void fields(auto& s, auto& v) { v("enabled", s.enabled); }
};

struct ModeRequest {
  std::string mode;

  static void fields(auto& s, auto& v) { v("mode", s.mode); }
};

// "/api/v1/vm/migration-failed"
void handleMigrationFailed(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/vm/migration-succeeded"
void handleMigrationSucceeded(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/node/maintenance"
void handleMaintenance(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/cluster/maintenance"
void handleClusterMaintenance(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/cluster/shutdown-all"
void handleShutdownAllVMs(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/cluster/mode"
void handleSetMode(GuardContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::guard

#include "tarvo-guard/master/maintenance_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo-guard/master/tests/api_fixture.hpp"

namespace tarvo::guard {
namespace {

using testing::ApiFixture;
using testing::HandlerFn;

class ReportTest : public ApiFixture {
 protected:
  void SetUp() override {
    VMRecord& r = addVM("u-web", "web", "a");
    r.pending_action = "MIGRATE";
    r.target_host_id = "b";
    r.pending_action_since = kNow - 10;
  }
  void migrateAgain() {
    std::lock_guard lock(ctx.store.mu);
    vm("u-web").pending_action = "MIGRATE";
    vm("u-web").target_host_id = "b";
  }
};

TEST_P(ReportTest, MethodAndBodyChecks) {
  for (HandlerFn h : {handleMigrationFailed, handleMigrationSucceeded}) {
    expectPlainError(callExpectUnchanged(h, R"({"uuid":"u-web"})", "GET"), 405, "Method Not Allowed");
    expectPlainError(callExpectUnchanged(h, "nope"), 400, "Bad Request");
    expectPlainError(callExpectUnchanged(h, R"({"uuid":["u-web"]})"), 400, "Bad Request");
  }
}

TEST_P(ReportTest, ReportsThatMatchNothingChangeNothing) {
  addVM("u-stop", "stop", "a").pending_action = "STOP";
  vm("u-stop").target_host_id = "b";
  const std::pair<HandlerFn, std::string> cases[] = {
      {handleMigrationFailed, R"({"uuid":"u-stop","name":"stop","reason":"x"})"},
      {handleMigrationFailed, R"({"uuid":"u-none","name":"none","reason":"x"})"},
      {handleMigrationSucceeded, R"({"uuid":"u-stop","name":"stop","target_host_id":"b"})"},
      {handleMigrationSucceeded, R"({"uuid":"u-none","name":"none","target_host_id":"b"})"},
      // Another target than the one ordered.
      {handleMigrationSucceeded, R"({"uuid":"u-web","name":"web","target_host_id":"c"})"},
  };
  for (const auto& [h, body] : cases) expectFixedBody(callExpectUnchanged(h, body), "");
  EXPECT_EQ(logs.text(), "");
}

TEST_P(ReportTest, FailuresCountToTheBlacklist) {
  const std::string body = R"({"uuid":"u-web","name":"web","reason":"ssh: no route"})";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 1) migrateAgain();
    logs.clear();
    expectFixedBody(call(handleMigrationFailed, body), "");
    for (const VMRecord& got : {vm("u-web"), fileState().vms.at("u-web")}) {
      EXPECT_EQ(got.migration_failure_count, attempt);
      EXPECT_EQ(got.last_migration_error, "ssh: no route");
      EXPECT_EQ(got.pending_action, "");
      EXPECT_EQ(got.target_host_id, "");
      EXPECT_EQ(got.pending_action_since, 0);
      EXPECT_EQ(got.migration_blacklisted_until, attempt < 3 ? 0 : kNow + 3600);
    }
    EXPECT_TRUE(logged(fmt::format(
        "[MASTER] Migration failure reported for VM 'web' (attempt {}/3): ssh: no route\n", attempt)));
    EXPECT_EQ(logged("[MASTER-ALERT]"), attempt == 3);
  }
  EXPECT_TRUE(logged("[MASTER-ALERT] VM 'web' failed migration 3 times in a row and is excluded from automatic "
                     "balancing for 3600 s. Manual intervention likely needed (last error: ssh: no route).\n"));
}

TEST_P(ReportTest, SuccessMovesOwnership) {
  vm("u-web").migration_failure_count = 2;
  vm("u-web").migration_blacklisted_until = kNow + 5;
  vm("u-web").last_migration_error = "earlier";
  expectFixedBody(call(handleMigrationSucceeded, R"({"uuid":"u-web","name":"web","target_host_id":"b"})"), "");
  for (const VMRecord& got : {vm("u-web"), fileState().vms.at("u-web")}) {
    EXPECT_EQ(got.host_id, "b");
    EXPECT_EQ(got.target_host_id, "");
    EXPECT_EQ(got.pending_action, "");
    EXPECT_EQ(got.last_migration_error, "");
    EXPECT_EQ(got.pending_action_since, 0);
    EXPECT_EQ(got.migration_failure_count, 0);
    EXPECT_EQ(got.migration_blacklisted_until, 0);
  }
  EXPECT_TRUE(logged("[MASTER] Migration success confirmed immediately by source worker for VM 'web': "
                     "ownership moved to 'b'.\n"));
  // A repeated report finds nothing pending.
  expectFixedBody(callExpectUnchanged(handleMigrationSucceeded, R"({"uuid":"u-web","name":"web","target_host_id":"b"})"),
                  "");
}

// ---------------------------------------------------------------- node maintenance

class MaintenanceTest : public ApiFixture {};

TEST_P(MaintenanceTest, Refusals) {
  addNode("a", "10.0.0.1");
  expectPlainError(callExpectUnchanged(handleMaintenance, R"({"host_id":"a"})", "GET"), 405, "Method Not Allowed");
  expectPlainError(callExpectUnchanged(handleMaintenance, R"({"host_id":"a","maintenance":"yes"})"), 400,
                   "Bad Request");
  expectPlainError(callExpectUnchanged(handleMaintenance, R"({"host_id":"zz","maintenance":true})"), 404,
                   "Host not found");
}

TEST_P(MaintenanceTest, EvacuatesOntoTheLeastLoadedLiveHosts) {
  addNode("a", "10.0.0.1");
  addNode("b", "10.0.0.2", "eco");                 // one running VM; eco does not matter
  addNode("c", "10.0.0.3");                        // two running VMs
  addNode("dead", "10.0.0.4", "boost", kNow - 46); // empty but dead
  addNode("maint", "10.0.0.5").maintenance_mode = true;
  addNode("edge", "10.0.0.6", "boost", kNow - 45);  // exactly at the threshold: alive
  addVM("u-b1", "b1", "b");
  addVM("u-c1", "c1", "c");
  addVM("u-c2", "c2", "c");
  addVM("u-e1", "e1", "edge");
  addVM("u-e2", "e2", "edge");
  addVM("u-e3", "e3", "edge");
  addVM("u-1", "vm1", "a");
  addVM("u-2", "vm2", "a").pending_action = "STOP";  // its pending action is not looked at
  addVM("u-3", "vm3", "a");
  addVM("u-4", "vm4", "a").has_passthrough = true;
  vm("u-4").has_snapshots = true;
  addVM("u-5", "vm5", "a").has_snapshots = true;
  addVM("u-6", "vm6", "a", kStateShutOff);  // not running: stays
  vm("u-1").migration_failure_count = 2;

  auto res = call(handleMaintenance, R"({"host_id":"a","maintenance":true})");
  // b has 1, c 2: vm1 -> b; then b and c both have 2 and b comes first: vm2 -> b; vm3 -> c.
  expectJsonReport(res,
                   "{\"migrated\":[\"vm1\",\"vm2\",\"vm3\"],\"skipped_blocked\":[{\"name\":\"vm4\",\"reason\":"
                   "\"hardware in passthrough\"},{\"name\":\"vm5\",\"reason\":\"snapshot attivi\"}],"
                   "\"skipped_no_target\":null,\"status\":\"ok\"}\n");
  ClusterState file = fileState();
  EXPECT_TRUE(file.nodes.at("a").maintenance_mode);
  const std::pair<const char*, const char*> moves[] = {{"u-1", "b"}, {"u-2", "b"}, {"u-3", "c"}};
  for (const auto& [uuid, target] : moves) {
    SCOPED_TRACE(uuid);
    const VMRecord& got = file.vms.at(uuid);
    EXPECT_EQ(got.pending_action, "MIGRATE");
    EXPECT_EQ(got.target_host_id, target);
    EXPECT_EQ(got.pending_action_since, kNow);
    EXPECT_EQ(got.migration_failure_count, 0);
    EXPECT_EQ(got, vm(uuid));
  }
  for (const char* uuid : {"u-4", "u-5", "u-6"}) EXPECT_EQ(file.vms.at(uuid).pending_action, "") << uuid;
  EXPECT_TRUE(logged("[MASTER] Node a set to MaintenanceMode: true\n"));
  EXPECT_TRUE(logged("[MAINTENANCE] Evacuating: 'vm1' to 'b'\n"));
  EXPECT_TRUE(logged("[MAINTENANCE-WARNING] VMs not automatically evacuable on 'a': "
                     "[map[name:vm4 reason:hardware in passthrough] map[name:vm5 reason:snapshot attivi]]\n"));
  EXPECT_FALSE(logged("No node available"));
  EXPECT_TRUE(peers.bootLines().empty());
}

TEST_P(MaintenanceTest, AntiAffinityExcludesATarget) {
  addNode("a", "10.0.0.1");
  addNode("b", "10.0.0.2");
  addNode("c", "10.0.0.3");
  addVM("u-c1", "c1", "c");
  addVM("u-c2", "c2", "c");
  addVM("u-1", "vm1", "a").anti_affinity_with = {"u-x"};
  addVM("u-x", "x", "b", kStateShutOff);  // stopped on b, still counts as on b
  expectJsonReport(call(handleMaintenance, R"({"host_id":"a","maintenance":true})"),
                   "{\"migrated\":[\"vm1\"],\"skipped_blocked\":null,\"skipped_no_target\":null,\"status\":\"ok\"}\n");
  EXPECT_EQ(fileState().vms.at("u-1").target_host_id, "c");
}

TEST_P(MaintenanceTest, NoTargetWhenEveryOtherHostIsInMaintenance) {
  addNode("a", "10.0.0.1");
  addNode("b", "10.0.0.2").maintenance_mode = true;
  addVM("u-1", "vm1", "a");
  addVM("u-2", "vm2", "a");
  addVM("u-3", "vm3", "a").has_passthrough = true;
  expectJsonReport(call(handleMaintenance, R"({"host_id":"a","maintenance":true})"),
                   "{\"migrated\":null,\"skipped_blocked\":[{\"name\":\"vm3\",\"reason\":\"hardware in "
                   "passthrough\"}],\"skipped_no_target\":[\"vm1\",\"vm2\"],\"status\":\"ok\"}\n");
  EXPECT_TRUE(logged("[MAINTENANCE-WARNING] No node available to evacuate: [vm1 vm2] - they remain on 'a' "
                     "until a node frees up.\n"));
  EXPECT_TRUE(fileState().nodes.at("a").maintenance_mode);
  EXPECT_EQ(fileState().vms.at("u-1").pending_action, "");
}

TEST_P(MaintenanceTest, OffMovesNothingBack) {
  addNode("a", "10.0.0.1").maintenance_mode = true;
  addNode("b", "10.0.0.2");
  addVM("u-1", "vm1", "a");
  expectJsonReport(call(handleMaintenance, R"({"host_id":"a","maintenance":false})"),
                   "{\"migrated\":null,\"skipped_blocked\":null,\"skipped_no_target\":null,\"status\":\"ok\"}\n");
  EXPECT_FALSE(fileState().nodes.at("a").maintenance_mode);
  EXPECT_EQ(fileState().vms.at("u-1").pending_action, "");
  EXPECT_TRUE(logged("[MASTER] Node a set to MaintenanceMode: false\n"));
}

// ---------------------------------------------------------------- cluster-wide

class ClusterTest : public ApiFixture {};

TEST_P(ClusterTest, MethodAndBodyChecks) {
  for (HandlerFn h : {handleClusterMaintenance, handleSetMode, handleShutdownAllVMs})
    expectPlainError(callExpectUnchanged(h, "{}", "GET"), 405, "Method Not Allowed");
  expectPlainError(callExpectUnchanged(handleClusterMaintenance, R"({"enabled":"true"})"), 400, "Bad Request");
  expectPlainError(callExpectUnchanged(handleSetMode, R"({"mode":1})"), 400, "Bad Request");
  expectPlainError(callExpectUnchanged(handleSetMode, ""), 400, "Bad Request");
}

TEST_P(ClusterTest, ClusterMaintenanceSwitches) {
  expectFixedBody(call(handleClusterMaintenance, R"({"enabled":true})"), "{\"status\": \"ok\"}");
  EXPECT_TRUE(fileState().cluster_maintenance_mode);
  EXPECT_TRUE(logged("[CLUSTER-MAINTENANCE] Cluster maintenance mode: true (automatic failover and load "
                     "balancing suspended until set back to false)\n"));
  // A body without the key switches it off.
  auto res = call(handleClusterMaintenance, "{}");
  EXPECT_EQ(res.body.size(), 16u);
  EXPECT_FALSE(ctx.store.state.cluster_maintenance_mode);
  EXPECT_FALSE(fileState().cluster_maintenance_mode);
}

TEST_P(ClusterTest, ShutdownAllNeedsClusterMaintenance) {
  addVM("u-1", "vm1", "a");
  expectPlainError(callExpectUnchanged(handleShutdownAllVMs, ""), 409,
                   "{\"error\": \"enable cluster maintenance first (POST /api/v1/cluster/maintenance) - shutting "
                   "down VMs while automatic failover is still enabled is dangerous\"}");
}

TEST_P(ClusterTest, ShutdownAllStopsRunningIdleVMs) {
  ctx.store.state.cluster_maintenance_mode = true;
  addVM("u-off", "off", "a", kStateShutOff);
  expectJsonReport(call(handleShutdownAllVMs, ""), "{\"status\":\"ok\",\"stopped\":null}\n");
  EXPECT_TRUE(logged("[CLUSTER-MAINTENANCE] Bulk shutdown requested: 0 VMs being stopped.\n"));

  addVM("u-1", "vm1", "a");
  addVM("u-2", "vm2", "b");
  addVM("u-busy", "busy", "b").pending_action = "MIGRATE";
  expectJsonReport(call(handleShutdownAllVMs, "not read"), "{\"status\":\"ok\",\"stopped\":[\"vm1\",\"vm2\"]}\n");
  ClusterState file = fileState();
  for (const char* uuid : {"u-1", "u-2"}) {
    EXPECT_EQ(file.vms.at(uuid).pending_action, "STOP");
    EXPECT_EQ(file.vms.at(uuid).pending_action_since, kNow);
  }
  EXPECT_EQ(file.vms.at("u-busy").pending_action, "MIGRATE");
  EXPECT_EQ(file.vms.at("u-off").pending_action, "");
  EXPECT_TRUE(logged("[CLUSTER-MAINTENANCE] Bulk shutdown requested: 2 VMs being stopped.\n"));
}

TEST_P(ClusterTest, SetMode) {
  for (std::string mode : {"green", "boost", ""}) {
    expectFixedBody(call(handleSetMode, R"({"mode":")" + mode + "\"}"), "");
    EXPECT_EQ(fileState().mode, mode);
    EXPECT_TRUE(logged("[MASTER] Cluster mode updated to: '" + mode + "'\n"));
  }
}

TEST_P(ClusterTest, SetModeReportsAFailedWrite) {
  std::filesystem::create_directory(ctx.layout.stateTmpFile());
  expectPlainError(call(handleSetMode, R"({"mode":"green"})"), 500, "Internal Server Error");
  EXPECT_EQ(ctx.store.state.mode, "green");  // kept in memory for the next write
  EXPECT_FALSE(logged("Cluster mode updated"));
}

TARVO_BOTH_TRANSPORTS(ReportTest);
TARVO_BOTH_TRANSPORTS(MaintenanceTest);
TARVO_BOTH_TRANSPORTS(ClusterTest);

}  // namespace
}  // namespace tarvo::guard

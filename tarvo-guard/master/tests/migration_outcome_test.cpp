#include "tarvo-guard/master/migration_outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/tests/fake_env.hpp"

namespace tarvo::guard {
namespace {

using namespace schedtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// VM web migrating from a to b; c is the emptiest host and so the failover target. One
// of a and b went silent deadAge seconds ago (45 s is the threshold); the other reports
// reportAge seconds ago, with web in reportedState (0: not listed).
struct Case {
  const char* what;
  bool sourceDies;
  int64_t deadAge;
  int64_t reportAge;
  int reportedState;
  // What the pass leaves: owner, pending action and target, failure count.
  std::string owner, pending, target;
  int64_t failures;
  std::vector<std::string> logs;
  bool passthrough = false;
  bool clusterMaintenance = false;
  int64_t priorFailures = 0;
  bool bothDead = false;
};

std::string cut(const std::string& dead, const std::string& what, int attempt = 1, bool failover = true) {
  return "[DRS-GUARD] Migration of VM 'web' cut by the death of node '" + dead + "' (source a -> target b, attempt " +
         std::to_string(attempt) + "/3): " + what + ". Clearing pending state" +
         (failover ? " and failing over." : ".");
}
const std::string kFailoverToC = "[DRS] Failover: Reassigning VM 'web' to node 'c'";

TEST(CutMigration, SettledFromTheSurvivorsReport) {
  const Case cases[] = {
      // Source dead, target alive.
      {"target runs it: its heartbeat confirmed the move", true, 100, 5, kStateRunning, "b", "", "", 0, {}},
      {"target does not run it", true, 100, 5, 0, "a", "START", "c", 1,
       {cut("a", "not running on the target"), kFailoverToC}},
      {"target caught the copy paused", true, 100, 5, kStatePaused, "a", "START", "c", 1,
       {cut("a", "not running on the target"), kFailoverToC}},
      {"target's report older than the death", true, 46, 2, 0, "a", "MIGRATE", "b", 0, {}},
      {"source dead only at the cutoff", true, 45, 0, 0, "a", "MIGRATE", "b", 0, {}},
      // Target dead, source alive.
      {"source still runs it", false, 100, 5, kStateRunning, "a", "", "", 1,
       {cut("b", "still running on the source", 1, false)}},
      {"source shut it off", false, 100, 5, kStateShutOff, "a", "START", "c", 1,
       {cut("b", "no longer on the source"), kFailoverToC}},
      {"source's report older than the death", false, 46, 2, kStateRunning, "a", "MIGRATE", "b", 0, {}},
      // Left as before.
      {"passthrough waits for its host", true, 100, 5, 0, "a", "MIGRATE", "b", 0, {}, true},
      {"both dead: left to the watchdog", true, 100, 5, 0, "a", "MIGRATE", "b", 0, {}, false, false, 0, true},
      // Cluster maintenance settles the order but fails nothing over.
      {"cluster maintenance", true, 100, 5, 0, "a", "", "", 1,
       {cut("a", "not running on the target", 1, false)}, false, true},
      {"the third failure in a row blacklists", false, 100, 5, kStateRunning, "a", "", "", 3,
       {cut("b", "still running on the source", 3, false)}, false, false, 2},
  };
  const GuardConfig cfg = defaultConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.cluster_maintenance_mode = c.clusterMaintenance;
    // Both silent until the survivor's heartbeat below.
    st.nodes["a"] = host("10.0.0.1", 50, "boost", kNow - 300);
    st.nodes["b"] = host("10.0.0.2", 60, "boost", kNow - 300);
    st.nodes["c"] = host("10.0.0.3", 10);
    VMRecord vm = running("web", "a");
    vm.pending_action = action::kMigrate;
    vm.target_host_id = "b";
    vm.pending_action_since = kNow - 120;
    vm.has_passthrough = c.passthrough;
    vm.migration_failure_count = c.priorFailures;
    st.vms["u1"] = vm;

    const std::string dead = c.sourceDies ? "a" : "b";
    const std::string survivor = c.sourceDies ? "b" : "a";
    HeartbeatPayload hb;
    hb.host_id = survivor;
    hb.host_ip = st.nodes[survivor].host_ip;
    hb.timestamp = kNow - c.reportAge;
    hb.power_state = "boost";
    hb.resources = st.nodes[survivor].resources;
    if (c.reportedState) hb.vms.push_back({"u1", "web", c.reportedState, false});
    ASSERT_TRUE(saveHeartbeatMemory(st, hb, kNow, [](const std::string&) {}));
    st.nodes[dead].last_heartbeat = kNow - c.deadAge;
    if (c.bothDead) st.nodes[survivor].last_heartbeat = kNow - c.deadAge;

    FakeEnv env;
    SchedulerMemory mem;
    mem.lastBalanceTime = kNow;  // no balancing in the way
    schedulerPass(st, cfg, kNow, mem, env);
    const VMRecord& got = st.vms["u1"];
    EXPECT_EQ(got.host_id, c.owner);
    EXPECT_EQ(got.pending_action, c.pending);
    EXPECT_EQ(got.target_host_id, c.target);
    EXPECT_EQ(got.migration_failure_count, c.failures);
    EXPECT_EQ(env.logs(), c.logs);
    if (c.failures > c.priorFailures) {
      EXPECT_EQ(got.pending_action_since, 0);
      EXPECT_EQ(got.last_migration_error, (c.sourceDies ? "source a" : "target b") +
                                              std::string(" died during the migration"));
      EXPECT_EQ(got.migration_blacklisted_until, c.failures >= 3 ? kNow + 3600 : 0);
    } else if (c.pending == "MIGRATE") {
      EXPECT_EQ(got.pending_action_since, kNow - 120);
    }
  }
}

// The rule only ever looks at a migration whose other side is known.
TEST(CutMigration, JudgedOnlyWithBothHostsKnown) {
  const GuardConfig cfg = defaultConfig();
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 50, "boost", kNow - 300);
  VMRecord vm = running("web", "a");
  vm.pending_action = action::kMigrate;
  vm.target_host_id = "gone";
  PassData pass;
  pass.now = kNow;
  pass.deadCutoff = kNow - cfg.heartbeat_dead_threshold_seconds;
  EXPECT_EQ(judgeCutMigration(st, vm, cfg, pass), CutMigration::Waits);
  vm.pending_action = action::kStart;
  vm.target_host_id = "a";
  EXPECT_EQ(judgeCutMigration(st, vm, cfg, pass), CutMigration::Waits);
}

}  // namespace
}  // namespace tarvo::guard

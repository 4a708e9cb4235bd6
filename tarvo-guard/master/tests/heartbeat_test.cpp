#include "tarvo-guard/master/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvo::guard {
namespace {

// The master's clock: later than every stamp the cases send.
constexpr int64_t kNow = 1'000'000;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kPaused = kStatePaused;

HeartbeatPayload beat(std::string host, std::vector<VMStatus> vms = {}, int64_t ts = 1000) {
  HeartbeatPayload p;
  p.host_id = host;
  p.host_ip = "10.0.0." + std::to_string(host.size());
  p.timestamp = ts;
  p.power_state = "boost";
  p.resources = {12.5, 8192, 4096};
  p.vms = std::move(vms);
  return p;
}

VMStatus status(int state, bool snaps = false) { return {"u1", "vm1", state, snaps}; }

// A record with everything the merge must carry over.
VMRecord richRecord(std::string host, int state, std::string pending = "", std::string target = "") {
  VMRecord r;
  r.name = "vm1";
  r.state = state;
  r.host_id = std::move(host);
  r.target_host_id = std::move(target);
  r.pending_action = std::move(pending);
  r.pending_action_since = r.pending_action.empty() ? 0 : 500;
  r.has_passthrough = true;
  r.migration_failure_count = 2;
  r.migration_blacklisted_until = 777;
  r.last_migration_error = "boom";
  r.depends_on = {"d1"};
  r.boot_priority = 4;
  r.dependency_wait_since = 3;
  r.affinity_with = {"a1"};
  r.anti_affinity_with = {"x1"};
  return r;
}

TEST(HeartbeatMerge, FirstHeartbeatOfAHost) {
  ClusterState st;
  saveHeartbeatMemory(st, beat("hostA", {{"u1", "vm1", kStateRunning, true}, {"u2", "vm2", kStateShutOff, false}}, 42), kNow,
                      [](const std::string&) {});
  ASSERT_EQ(st.nodes.count("hostA"), 1u);
  const NodeRecord& n = st.nodes["hostA"];
  EXPECT_EQ(n.host_ip, "10.0.0.5");
  EXPECT_EQ(n.last_heartbeat, 42);  // the worker's own stamp, even when old
  EXPECT_EQ(n.power_state, "boost");
  EXPECT_EQ(n.resources, (HostResource{12.5, 8192, 4096}));
  EXPECT_FALSE(n.maintenance_mode);
  EXPECT_EQ(n.score, 0);

  VMRecord want1;
  want1.name = "vm1";
  want1.state = kStateRunning;
  want1.host_id = "hostA";
  want1.has_snapshots = true;
  EXPECT_EQ(st.vms["u1"], want1);
  EXPECT_EQ(st.vms["u2"].host_id, "hostA");
  EXPECT_EQ(st.vms["u2"].pending_action, "");
}

TEST(HeartbeatMerge, HostFlagsSurviveAndOtherVmsAreUntouched) {
  ClusterState st;
  st.nodes["hostA"] = {"old-ip", 1, "eco", {}, true, true, 7.5};
  st.vms["other"] = richRecord("hostZ", kStateRunning);
  ClusterState before = st;
  saveHeartbeatMemory(st, beat("hostA"), kNow, [](const std::string&) {});
  const NodeRecord& n = st.nodes["hostA"];
  EXPECT_TRUE(n.maintenance_mode);
  EXPECT_TRUE(n.has_snapshots);
  EXPECT_EQ(n.score, 7.5);
  EXPECT_EQ(n.power_state, "boost");
  EXPECT_EQ(n.host_ip, "10.0.0.5");
  EXPECT_EQ(st.vms, before.vms);
}

// One existing record, one reported entry: which guard or confirmation applies.
TEST(HeartbeatMerge, GuardsAndConfirmations) {
  struct Case {
    const char* what;
    VMRecord old;
    std::string reporter;
    int reported;
    bool ignored;          // record must be unchanged
    bool splitBrainLogged;
    // expectations when not ignored
    std::string host = "", target = "", pending = "";
    int64_t since = 0, failures = 0, blacklist = 0;
    std::string error = "";
  };
  const Case cases[] = {
      {"split brain: foreign host reports running", richRecord("A", kStateRunning), "B", kStateRunning,
       true, true},
      {"foreign running accepted when it is the target", richRecord("A", kStateShutOff, "START", "B"), "B",
       kStateRunning, false, false, "B", "B", "", 0, 2, 777, "boom"},
      {"migration target reports paused copy", richRecord("A", kStateRunning, "MIGRATE", "B"), "B", kPaused,
       true, false},
      {"migration target reports shut off copy", richRecord("A", kStateRunning, "MIGRATE", "B"), "B",
       kStateShutOff, true, false},
      {"migration confirmed by target running", richRecord("A", kStateRunning, "MIGRATE", "B"), "B",
       kStateRunning, false, false, "B", "", "", 0, 0, 0, ""},
      {"source still running during migration", richRecord("A", kStateRunning, "MIGRATE", "B"), "A",
       kStateRunning, false, false, "A", "B", "MIGRATE", 500, 2, 777, "boom"},
      {"stale copy: another host reports shut off", richRecord("A", kStateRunning), "C", kStateShutOff, true,
       false},
      // A cut-off owner still holds the disk: the failover target's start was refused.
      {"failover target reports its refused start shut off", richRecord("A", kStateRunning, "START", "B"), "B",
       kStateShutOff, true, false},
      {"cut-off owner back, still running, ends the failover", richRecord("A", kStateRunning, "START", "B"), "A",
       kStateRunning, false, false, "A", "B", "", 0, 2, 777, "boom"},
      {"foreign copy caught paused while starting", richRecord("A", kStateRunning), "C", kPaused, true,
       false},
      // Right after a live migration both ends may be caught paused at once.
      {"migration source paused while the new owner is paused", richRecord("A", kPaused), "C", kPaused,
       true, false},
      {"foreign shut-off copy while the owner is paused", richRecord("A", kPaused), "C", kStateShutOff,
       true, false},
      {"crashed VM follows the latest reporter", richRecord("A", kStateCrashed), "C", kStateShutOff, false, false, "C",
       "", "", 0, 2, 777, "boom"},
      {"owner reports shut off", richRecord("A", kStateRunning), "A", kStateShutOff, false, false, "A", "",
       "", 0, 2, 777, "boom"},
      {"stopped VM follows the latest reporter", richRecord("A", kStateShutOff), "C", kStateShutOff, false,
       false, "C", "", "", 0, 2, 777, "boom"},
      {"START confirmed by running", richRecord("A", kStateShutOff, "START", "A"), "A", kStateRunning, false,
       false, "A", "A", "", 0, 2, 777, "boom"},
      {"START not confirmed by shut off", richRecord("A", kStateShutOff, "START", "B"), "A", kStateShutOff,
       false, false, "A", "B", "START", 500, 2, 777, "boom"},
      {"STOP confirmed by shut off", richRecord("A", kStateRunning, "STOP"), "A", kStateShutOff, false, false,
       "A", "", "", 0, 2, 777, "boom"},
      {"STOP not confirmed by running", richRecord("A", kStateRunning, "STOP"), "A", kStateRunning, false,
       false, "A", "", "STOP", 500, 2, 777, "boom"},
      {"DESTROY never cleared", richRecord("A", kStateRunning, "DESTROY"), "A", kStateShutOff, false, false,
       "A", "", "DESTROY", 500, 2, 777, "boom"},
      {"START_PENDING_DEPS never cleared", richRecord("A", kStateShutOff, "START_PENDING_DEPS", "A"), "A",
       kStateRunning, false, false, "A", "A", "START_PENDING_DEPS", 500, 2, 777, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.vms["u1"] = c.old;
    std::vector<std::string> logs;
    saveHeartbeatMemory(st, beat(c.reporter, {status(c.reported, true)}), kNow,
                        [&](const std::string& l) { logs.push_back(l); });
    const VMRecord& got = st.vms["u1"];
    if (c.splitBrainLogged)
      EXPECT_THAT(logs, ElementsAre("[MASTER-WARNING] Split-Brain prevented: ignored heartbeat for VM vm1 "
                                    "from node " + c.reporter + "."));
    else
      EXPECT_THAT(logs, IsEmpty());
    if (c.ignored) {
      EXPECT_EQ(got, c.old);
      continue;
    }
    EXPECT_EQ(got.state, c.reported);
    EXPECT_TRUE(got.has_snapshots);
    EXPECT_EQ(got.host_id, c.host);
    EXPECT_EQ(got.target_host_id, c.target);
    EXPECT_EQ(got.pending_action, c.pending);
    EXPECT_EQ(got.pending_action_since, c.since);
    EXPECT_EQ(got.migration_failure_count, c.failures);
    EXPECT_EQ(got.migration_blacklisted_until, c.blacklist);
    EXPECT_EQ(got.last_migration_error, c.error);
    // Rules and placement data always ride along.
    EXPECT_TRUE(got.has_passthrough);
    EXPECT_THAT(got.depends_on, ElementsAre("d1"));
    EXPECT_EQ(got.boot_priority, 4);
    EXPECT_EQ(got.dependency_wait_since, 3);
    EXPECT_THAT(got.affinity_with, ElementsAre("a1"));
    EXPECT_THAT(got.anti_affinity_with, ElementsAre("x1"));
  }
}

// The host's recorded heartbeat is stamped 1000; its VM has a START confirmed by it.
TEST(HeartbeatMerge, OnlyHeartbeatsAsNewAsTheRecordedOneAreMerged) {
  struct Case {
    int64_t stamp;
    bool merged;
  };
  for (const Case c : {Case{999, false}, Case{1, false}, Case{1000, true}, Case{1001, true}}) {
    SCOPED_TRACE(c.stamp);
    ClusterState st;
    saveHeartbeatMemory(st, beat("A", {status(kStateRunning)}, 1000), kNow, [](const std::string&) {});
    st.nodes["A"].maintenance_mode = true;
    ClusterState before = st;
    std::vector<std::string> logs;
    // Built before the VM was started: it would report it shut off again.
    bool got = saveHeartbeatMemory(st, beat("A", {status(kStateShutOff)}, c.stamp), kNow,
                                   [&](const std::string& l) { logs.push_back(l); });
    EXPECT_EQ(got, c.merged);
    if (c.merged) {
      EXPECT_EQ(st.nodes["A"].last_heartbeat, c.stamp);
      EXPECT_EQ(st.vms["u1"].state, kStateShutOff);
      EXPECT_THAT(logs, IsEmpty());
    } else {
      EXPECT_EQ(st, before);
      EXPECT_THAT(logs, ElementsAre("[MASTER-WARNING] Late heartbeat from node A ignored: stamped " +
                                    std::to_string(c.stamp) + ", older than the recorded 1000."));
    }
  }
}

// A stamp recorded from a host clock set ahead is replaced by the next correct one.
TEST(HeartbeatMerge, ARecordedStampFromTheFutureBlocksNothing) {
  ClusterState st;
  saveHeartbeatMemory(st, beat("A", {status(kStateRunning)}, kNow + kHeartbeatClockAllowance + 1), kNow,
                      [](const std::string&) {});
  EXPECT_TRUE(saveHeartbeatMemory(st, beat("A", {status(kStateShutOff)}, kNow), kNow, [](const std::string&) {}));
  EXPECT_EQ(st.nodes["A"].last_heartbeat, kNow);
  // Within the allowance the recorded stamp still counts.
  saveHeartbeatMemory(st, beat("A", {status(kStateRunning)}, kNow + kHeartbeatClockAllowance), kNow,
                      [](const std::string&) {});
  EXPECT_FALSE(saveHeartbeatMemory(st, beat("A", {status(kStateShutOff)}, kNow), kNow, [](const std::string&) {}));
}

TEST(HeartbeatMerge, SplitBrainLoggedOnEveryHeartbeat) {
  ClusterState st;
  st.vms["u1"] = richRecord("A", kStateRunning);
  int lines = 0;
  for (int i = 0; i < 3; ++i)
    saveHeartbeatMemory(st, beat("B", {status(kStateRunning)}), kNow, [&](const std::string&) { ++lines; });
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(st.vms["u1"].host_id, "A");
}

}  // namespace
}  // namespace tarvo::guard

#include "tarvo-guard/master/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/master/tests/fake_env.hpp"

namespace tarvo::guard {
namespace {

using namespace schedtest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

PassData passAt(const GuardConfig& cfg, int64_t now = kNow) {
  PassData p;
  p.now = now;
  p.deadCutoff = now - cfg.heartbeat_dead_threshold_seconds;
  return p;
}

// ---------------------------------------------------------------- failover

struct FailoverCase {
  const char* what;
  int64_t deadHostAge;       // seconds since the owner's last heartbeat
  bool ownerMaintenance = false;
  bool clusterMaintenance = false;
  bool passthrough = false;
  std::string pending;
  int state = kStateRunning;
  std::string expectTarget;  // empty: no failover
  int64_t termAge = -1;      // seconds since this master's term began; -1: no term recorded
  bool ownerWasMaster = false;  // the owner is the master this term replaced
  bool masterWasSilent = false;  // ... and had been silent past the threshold at the start
};

TEST(Failover, WhenAVmIsRestarted) {
  const GuardConfig cfg = defaultConfig();
  const FailoverCase cases[] = {
      {"alive exactly at the cutoff", 45, false, false, false, "", kStateRunning, ""},
      {"dead one second past the cutoff", 46, false, false, false, "", kStateRunning, "b"},
      {"dead owner in maintenance", 300, true, false, false, "", kStateRunning, ""},
      {"cluster maintenance", 300, false, true, false, "", kStateRunning, ""},
      {"passthrough", 300, false, false, true, "", kStateRunning, ""},
      {"pending action", 300, false, false, false, "STOP", kStateRunning, ""},
      {"not running", 300, false, false, false, "", kStateShutOff, ""},
      // Hosts could not report while there was no master.
      {"silent, but the term is only as old as the threshold", 300, false, false, false, "", kStateRunning, "", 45},
      {"silent past the threshold of the term", 300, false, false, false, "", kStateRunning, "b", 46},
      {"the replaced master has no grace", 46, false, false, false, "", kStateRunning, "b", 3, true},
      // Every daemon was down for longer than the threshold, the replaced one included.
      {"the replaced master silent before the term has the grace", 300, false, false, false, "", kStateRunning,
       "", 45, true, true},
      {"... up to the threshold", 300, false, false, false, "", kStateRunning, "b", 46, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - c.deadHostAge);
    st.nodes["a"].maintenance_mode = c.ownerMaintenance;
    st.nodes["b"] = host("10.0.0.2", 50);
    st.cluster_maintenance_mode = c.clusterMaintenance;
    VMRecord vm = running("web", "a");
    vm.state = c.state;
    vm.has_passthrough = c.passthrough;
    vm.pending_action = c.pending;
    st.vms["u1"] = vm;

    FakeEnv env;
    PassData pass = passAt(cfg);
    if (c.termAge >= 0) pass.term = {kNow - c.termAge, c.ownerWasMaster ? "a" : "c", c.masterWasSilent};
    firstWalk(st, cfg, pass, env);
    const VMRecord& got = st.vms["u1"];
    EXPECT_EQ(got.host_id, "a");  // stays on the dead host until the target reports it
    if (c.expectTarget.empty()) {
      EXPECT_EQ(got.target_host_id, "");
      EXPECT_EQ(got.pending_action, c.pending);
      EXPECT_FALSE(pass.changed);
    } else {
      EXPECT_EQ(got.target_host_id, c.expectTarget);
      EXPECT_EQ(got.pending_action, "START");
      EXPECT_EQ(got.pending_action_since, 0);
      EXPECT_TRUE(pass.changed);
      EXPECT_THAT(env.logs(), ElementsAre("[DRS] Failover: Reassigning VM 'web' to node 'b'"));
    }
    if (c.passthrough) {
      EXPECT_THAT(env.logs(), ElementsAre("[DRS-WARNING] VM 'web' is on failed node 'a', but pinned to "
                                          "physical HW (Passthrough). HA Failover canceled."));
    }
  }
}

// Candidates b (40 % RAM) and c (60 % RAM), a third VM "p" placed per case.
TEST(Failover, TargetChoice) {
  const GuardConfig cfg = defaultConfig();
  struct Case {
    const char* what;
    std::vector<std::string> mineAnti;     // failing VM's anti_affinity_with
    std::vector<std::string> mineAffinity;  // failing VM's affinity_with
    std::string partnerHost, partnerTarget;
    std::vector<std::string> partnerAnti;  // p's anti_affinity_with
    int bTotalMb = 1000;
    std::string expect;
  };
  const Case cases[] = {
      {"lowest RAM wins", {}, {}, "c", "", {}, 1000, "b"},
      {"affinity partner on the 60 % host", {}, {"p"}, "c", "", {}, 1000, "c"},
      {"affinity partner heading to the 60 % host", {}, {"p"}, "x", "c", {}, 1000, "c"},
      {"own anti-affinity excludes b", {"p"}, {}, "b", "", {}, 1000, "c"},
      {"other's anti-affinity excludes b", {}, {}, "b", "", {"u1"}, 1000, "c"},
      {"other heading to b with anti-affinity", {}, {}, "x", "b", {"u1"}, 1000, "c"},
      {"host reporting 0 MB never wins", {}, {}, "c", "", {}, 0, "c"},
      {"no candidate left", {"p", "q"}, {}, "b", "", {}, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 1000);
    st.nodes["b"] = host("10.0.0.2", 40);
    st.nodes["b"].resources.ram_total_mb = c.bTotalMb;
    st.nodes["c"] = host("10.0.0.3", 60);
    st.nodes["x"] = host("10.0.0.9", 0, "boost", kNow - 1000);  // dead, never a target
    VMRecord vm = running("web", "a");
    vm.anti_affinity_with = c.mineAnti;
    vm.affinity_with = c.mineAffinity;
    st.vms["u1"] = vm;
    VMRecord p = running("p", c.partnerHost);
    p.target_host_id = c.partnerTarget;
    p.anti_affinity_with = c.partnerAnti;
    st.vms["p"] = p;
    st.vms["q"] = running("q", "c");

    auto got = chooseFailoverTarget(st, "u1", vm, passAt(cfg));
    EXPECT_EQ(got.value_or(""), c.expect);
  }
}

TEST(Failover, EcoTargetIsWokenBeforeTheOrder) {
  const GuardConfig cfg = defaultConfig();
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 100);
  st.nodes["b"] = host("10.0.0.2", 20, "eco");
  st.vms["u1"] = running("web", "a");
  st.vms["u2"] = running("db", "a");
  FakeEnv env;
  PassData pass = passAt(cfg);
  firstWalk(st, cfg, pass, env);
  // Both VMs of the dead host land on the same target in one pass.
  EXPECT_THAT(env.events,
              ElementsAre("log:[DRS] Failover target node b is in Eco-Mode. Waking up...", "wake-wait:10.0.0.2",
                          "log:[DRS] Failover: Reassigning VM 'web' to node 'b'",
                          "log:[DRS] Failover target node b is in Eco-Mode. Waking up...", "wake-wait:10.0.0.2",
                          "log:[DRS] Failover: Reassigning VM 'db' to node 'b'"));
  EXPECT_EQ(st.vms["u1"].target_host_id, "b");
  EXPECT_EQ(st.vms["u2"].target_host_id, "b");
}

// A start ordered on host t (a failover's or a user's) while t dies before it reports the
// VM running goes to another live host; owner a is dead, b is the one live candidate.
TEST(Failover, StartOrderedOnAHostThatDied) {
  const GuardConfig cfg = defaultConfig();
  struct Case {
    const char* what;
    int64_t targetAge;  // seconds since the target's last heartbeat
    std::string pending = "START";
    bool passthrough = false;
    bool clusterMaintenance = false;
    bool candidate = true;  // b alive
    int64_t termAge = -1;
    std::string expectTarget = "t";
  };
  const Case cases[] = {
      {"target alive at the cutoff", 45},
      {"target dead", 46, "START", false, false, true, -1, "b"},
      {"no live host to take it: waits", 46, "START", false, false, false},
      {"a migration is left to its watchdog", 46, "MIGRATE"},
      {"pinned to the target's hardware", 46, "START", true},
      {"cluster maintenance", 46, "START", false, true},
      {"the target gets the term's grace", 300, "START", false, false, true, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 300);
    st.nodes["t"] = host("10.0.0.9", 10, "boost", kNow - c.targetAge);
    st.nodes["b"] = host("10.0.0.2", 50, "boost", c.candidate ? kNow : kNow - 300);
    st.cluster_maintenance_mode = c.clusterMaintenance;
    VMRecord vm = running("web", "a");
    vm.target_host_id = "t";
    vm.pending_action = c.pending;
    vm.pending_action_since = kNow - 60;
    vm.has_passthrough = c.passthrough;
    st.vms["u1"] = vm;

    FakeEnv env;
    PassData pass = passAt(cfg);
    if (c.termAge >= 0) pass.term = {kNow - c.termAge, "c", false};
    firstWalk(st, cfg, pass, env);
    const VMRecord& got = st.vms["u1"];
    EXPECT_EQ(got.target_host_id, c.expectTarget);
    EXPECT_EQ(got.pending_action, c.pending);
    EXPECT_EQ(got.host_id, "a");
    EXPECT_EQ(got.pending_action_since, kNow - 60);
    EXPECT_EQ(pass.changed, c.expectTarget != "t");
    if (c.expectTarget == "t") {
      EXPECT_THAT(env.logs(), IsEmpty());
    } else {
      EXPECT_THAT(env.logs(), ElementsAre("[DRS] Node 't' died before starting VM 'web'.",
                                          "[DRS] Failover: Reassigning VM 'web' to node 'b'"));
    }
  }
}

// ---------------------------------------------------------------- load count, consistency

TEST(FirstWalk, LoadCountAndConsistencyCheck) {
  const GuardConfig cfg = defaultConfig();
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1");
  st.nodes["b"] = host("10.0.0.2");
  st.vms["u1"] = running("r1", "a");
  VMRecord stopped = running("s1", "a");
  stopped.state = kStateShutOff;
  st.vms["u2"] = stopped;  // not counted
  VMRecord migrating = running("m1", "a");
  migrating.pending_action = "MIGRATE";
  migrating.target_host_id = "b";
  st.vms["u3"] = migrating;  // counted on both
  VMRecord stray = running("t1", "b");
  stray.target_host_id = "c";
  stray.pending_action_since = 55;
  st.vms["u4"] = stray;  // target without action: reset, but counted as it was
  VMRecord started = running("n1", "b");
  started.target_host_id = "b";
  st.vms["u5"] = started;  // start just confirmed on b: counted there once

  FakeEnv env;
  PassData pass = passAt(cfg);
  firstWalk(st, cfg, pass, env);
  EXPECT_EQ(pass.hostLoad, (std::map<std::string, int64_t>{{"a", 2}, {"b", 3}, {"c", 1}}));
  EXPECT_EQ(st.vms["u4"].target_host_id, "");
  EXPECT_EQ(st.vms["u4"].pending_action_since, 0);
  EXPECT_EQ(st.vms["u3"].target_host_id, "b");
  EXPECT_TRUE(pass.changed);
  EXPECT_THAT(env.logs(), ElementsAre("[DRS-GUARD] Inconsistent state detected for VM t1. Target reset.",
                                      "[DRS-GUARD] Inconsistent state detected for VM n1. Target reset."));
}

// Right after a failover is confirmed on b, the pass sees the VM with its target still
// naming its new owner: two hosts at 1 and 0 VMs are balanced, nothing moves.
TEST(SchedulerPass, AVmJustStartedIsNotBalancedAway) {
  const GuardConfig cfg = defaultConfig();
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 300);  // the dead former owner
  st.nodes["b"] = host("10.0.0.2");
  st.nodes["c"] = host("10.0.0.3");
  VMRecord vm = running("web", "b");
  vm.target_host_id = "b";
  st.vms["u1"] = vm;
  FakeEnv env;
  SchedulerMemory mem;
  schedulerPass(st, cfg, kNow, mem, env);
  EXPECT_EQ(st.vms["u1"].pending_action, "");
  EXPECT_EQ(st.vms["u1"].host_id, "b");
  EXPECT_EQ(st.vms["u1"].target_host_id, "");
  EXPECT_EQ(mem.lastBalanceTime, 0);
}

// ---------------------------------------------------------------- cleanup

TEST(FirstWalk, CleanupOnlyOnceTheDefinitionIsGone) {
  const GuardConfig cfg = defaultConfig();
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone);
    ClusterState st;
    VMRecord vm = running("old", "a");
    vm.pending_action = "DESTROY";
    st.vms["u1"] = vm;
    st.vms["u2"] = running("keep", "a");
    FakeEnv env;
    if (gone) env.missingXml = {"old", "keep"};
    PassData pass = passAt(cfg);
    firstWalk(st, cfg, pass, env);
    EXPECT_EQ(st.vms.count("u1"), gone ? 0u : 1u);
    EXPECT_EQ(st.vms.count("u2"), 1u);
    EXPECT_EQ(pass.changed, gone);
    if (gone)
      EXPECT_THAT(env.logs(), ElementsAre("[MASTER-CLEANUP] Permanent removal of VM 'old' from cluster state."));
    else
      EXPECT_EQ(st.vms["u1"], vm);
  }
}

// ---------------------------------------------------------------- dependency queue

TEST(FirstWalk, DependencyQueue) {
  const GuardConfig cfg = defaultConfig();
  struct Case {
    const char* what;
    bool depRunning;
    bool depDeleted;
    int64_t waited;
    std::string pending, target;
    std::string log;
  };
  const Case cases[] = {
      {"released when the dependency runs", true, false, 10, "START", "b",
       "[DEPENDENCY] Dependencies of 'app' satisfied: starting now."},
      {"waits at exactly the timeout", false, false, 600, "START_PENDING_DEPS", "b", ""},
      {"cancelled one second later", false, false, 601, "", "",
       "[DEPENDENCY-TIMEOUT] 'app' not started: dependencies not satisfied within 600 s (in attesa che 'db' "
       "sia in esecuzione). Request cancelled, needs to be restarted manually."},
      {"deleted dependency, still waiting", false, true, 5, "START_PENDING_DEPS", "b", ""},
      {"deleted dependency, cancelled", false, true, 601, "", "",
       "[DEPENDENCY-TIMEOUT] 'app' not started: dependencies not satisfied within 600 s (dipendenza 'dep' non "
       "trovata (forse cancellata)). Request cancelled, needs to be restarted manually."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    if (!c.depDeleted) {
      VMRecord dep = running("db", "a");
      if (!c.depRunning) dep.state = kStateShutOff;
      st.vms["dep"] = dep;
    }
    VMRecord app = running("app", "a");
    app.state = kStateShutOff;
    app.pending_action = "START_PENDING_DEPS";
    app.target_host_id = "b";
    app.pending_action_since = kNow - c.waited;
    app.dependency_wait_since = kNow - c.waited;
    app.depends_on = {"dep"};
    st.vms["app"] = app;

    FakeEnv env;
    env.clock = kNow + 3;  // written stamps use the current time
    PassData pass = passAt(cfg);
    firstWalk(st, cfg, pass, env);
    const VMRecord& got = st.vms["app"];
    EXPECT_EQ(got.pending_action, c.pending);
    EXPECT_EQ(got.target_host_id, c.target);
    if (c.log.empty()) {
      EXPECT_THAT(env.logs(), IsEmpty());
      EXPECT_EQ(got, app);
      EXPECT_FALSE(pass.changed);
      continue;
    }
    EXPECT_THAT(env.logs(), ElementsAre(c.log));
    EXPECT_TRUE(pass.changed);
    EXPECT_EQ(got.dependency_wait_since, 0);
    EXPECT_EQ(got.pending_action_since, c.pending == "START" ? kNow + 3 : 0);
  }
}

// ---------------------------------------------------------------- watchdog

TEST(Watchdog, AbortsAfterTheTimeoutAndBlacklistsAtTheThreshold) {
  const GuardConfig cfg = defaultConfig();
  struct Case {
    const char* what;
    int64_t age;
    int64_t since;  // 0: use now - age
    int64_t priorFailures;
    bool aborted;
    bool blacklisted;
  };
  const Case cases[] = {
      {"exactly the timeout", 900, 0, 0, false, false},
      {"one second later", 901, 0, 0, true, false},
      {"second failure", 901, 0, 1, true, false},
      {"third failure", 901, 0, 2, true, true},
      {"no start time is never aborted", 0, -1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    VMRecord vm = running("web", "a");
    vm.pending_action = "MIGRATE";
    vm.target_host_id = "b";
    vm.pending_action_since = c.since < 0 ? 0 : kNow - c.age;
    vm.migration_failure_count = c.priorFailures;
    st.vms["u1"] = vm;
    FakeEnv env;
    PassData pass = passAt(cfg);
    watchdog(st, cfg, pass, env);
    const VMRecord& got = st.vms["u1"];
    EXPECT_EQ(pass.changed, c.aborted);
    if (!c.aborted) {
      EXPECT_EQ(got, vm);
      continue;
    }
    const int64_t n = c.priorFailures + 1;
    EXPECT_EQ(got.pending_action, "");
    EXPECT_EQ(got.target_host_id, "");
    EXPECT_EQ(got.pending_action_since, 0);
    EXPECT_EQ(got.migration_failure_count, n);
    EXPECT_EQ(got.last_migration_error,
              "no failure/success report received from worker within 900 s (watchdog timeout)");
    EXPECT_EQ(got.migration_blacklisted_until, c.blacklisted ? kNow + 3600 : 0);
    std::vector<std::string> want = {
        "[DRS-GUARD] Migration of VM 'web' stuck for over 900 s (source a -> target b, attempt " +
        std::to_string(n) + "/3). Aborting and clearing pending state."};
    if (c.blacklisted)
      want.push_back(
          "[MASTER-ALERT] VM 'web' failed migration 3 times in a row and is excluded from automatic balancing "
          "for 3600 s. Manual intervention likely needed (worker never reported back - check "
          "connectivity/logs on a).");
    EXPECT_EQ(env.logs(), want);
  }
}

// ---------------------------------------------------------------- whole pass

TEST(SchedulerPass, ClusterMaintenanceSuspendsOnlyFailoverAndPhases) {
  const GuardConfig cfg = defaultConfig();
  ClusterState st;
  st.cluster_maintenance_mode = true;
  st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 1000);
  st.nodes["b"] = host("10.0.0.2", 10, "eco");
  st.vms["fail"] = running("fail", "a");
  VMRecord gone = running("gone", "b");
  gone.pending_action = "DESTROY";
  st.vms["gone"] = gone;
  VMRecord waiting = running("waiting", "b");
  waiting.state = kStateShutOff;
  waiting.pending_action = "START_PENDING_DEPS";
  waiting.target_host_id = "b";
  waiting.dependency_wait_since = kNow - 5;
  st.vms["waiting"] = waiting;
  VMRecord stuck = running("stuck", "b");
  stuck.pending_action = "MIGRATE";
  stuck.target_host_id = "c";
  stuck.pending_action_since = kNow - 2000;
  st.vms["stuck"] = stuck;

  FakeEnv env;
  env.missingXml = {"gone"};
  SchedulerMemory mem;
  EXPECT_TRUE(schedulerPass(st, cfg, kNow, mem, env));
  EXPECT_EQ(st.vms.count("gone"), 0u);
  EXPECT_EQ(st.vms["waiting"].pending_action, "START");
  EXPECT_EQ(st.vms["stuck"].pending_action, "");
  EXPECT_EQ(st.vms["fail"].pending_action, "");
  EXPECT_EQ(st.vms["fail"].target_host_id, "");
  EXPECT_THAT(env.power(), IsEmpty());  // not even the balancing wake-up of the eco host
}

TEST(SchedulerPass, ModeSelectsThePhase) {
  const GuardConfig cfg = defaultConfig();
  for (std::string mode : {"", "boost", "Green", "green"}) {
    SCOPED_TRACE(mode);
    ClusterState st;
    st.mode = mode;
    st.master_node = "m";
    st.nodes["m"] = host("10.0.0.1");
    st.nodes["e"] = host("10.0.0.2", 10, "eco");
    st.nodes["idle"] = host("10.0.0.3", 10, "boost");
    FakeEnv env;
    SchedulerMemory mem;
    EXPECT_FALSE(schedulerPass(st, cfg, kNow, mem, env));
    if (mode == "green")
      EXPECT_THAT(env.power(), ElementsAre("eco:10.0.0.3"));
    else
      EXPECT_THAT(env.power(), ElementsAre("wake:10.0.0.2"));
  }
}

// ---------------------------------------------------------------- score files

TEST(ScoreFiles, CopiedIntoExistingHostRecords) {
  namespace fs = std::filesystem;
  tarvo::testing::TempDir tmp("tarvo-scores");
  fs::path dir = tmp.path();
  auto put = [&](const std::string& name, const std::string& body) { std::ofstream(dir / name) << body; };
  put("a.json", R"({"host_id":"b","has_snapshots":true,"score":42.5})");  // names another host
  put("c.json", R"({"host_id":"c","has_snapshots":true,"score":9})");
  put("stranger.json", R"({"host_id":"stranger","score":1})");
  put("d.json.bak", R"({"host_id":"d","has_snapshots":true,"score":7})");
  put("d", R"({"host_id":"d","has_snapshots":true,"score":7})");
  put("broken.json", R"({"host_id":"d","score":)");
  put("typed.json", R"({"host_id":"d","score":"high"})");

  ClusterState st;
  st.nodes["a"] = host("10.0.0.1");
  st.nodes["b"] = host("10.0.0.2");
  st.nodes["c"] = host("10.0.0.3");
  st.nodes["d"] = host("10.0.0.4");
  st.nodes["d"].score = 3;
  loadNodeScoresFromDisk(st, dir.string());

  EXPECT_EQ(st.nodes["a"].score, 0);
  EXPECT_EQ(st.nodes["b"].score, 42.5);
  EXPECT_TRUE(st.nodes["b"].has_snapshots);
  EXPECT_EQ(st.nodes["c"].score, 9);
  EXPECT_EQ(st.nodes["d"].score, 3);
  EXPECT_FALSE(st.nodes["d"].has_snapshots);
  EXPECT_EQ(st.nodes.size(), 4u);  // never creates a host

  loadNodeScoresFromDisk(st, (dir / "missing").string());  // unreadable directory: nothing
  EXPECT_EQ(st.nodes.size(), 4u);
}

// What others can put into the scores directory never holds the master up: a FIFO without
// a writer, links (to an endless device or to a good file) and an oversized file are skipped.
TEST(ScoreFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
  namespace fs = std::filesystem;
  tarvo::testing::TempDir tmp("tarvo-scores");
  fs::path dir = tmp.path("scores"), outside = tmp.path("outside.json");
  fs::create_directories(dir);
  std::ofstream(dir / "b.json") << R"({"host_id":"b","score":42.5})";
  std::ofstream(outside) << R"({"host_id":"d","score":7})";
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink(outside, dir / "link.json");
  std::ofstream(dir / "huge.json") << R"({"host_id":"c","score":9})" << std::string(1 << 20, ' ');
  ClusterState st;
  st.nodes["b"] = host("10.0.0.2");
  st.nodes["c"] = host("10.0.0.3");
  st.nodes["d"] = host("10.0.0.4");
  loadNodeScoresFromDisk(st, dir.string());
  EXPECT_EQ(st.nodes["b"].score, 42.5);
  EXPECT_EQ(st.nodes["c"].score, 0);
  EXPECT_EQ(st.nodes["d"].score, 0);  // only reachable through the link
}

}  // namespace
}  // namespace tarvo::guard

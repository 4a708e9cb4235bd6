#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo-guard/master/scheduler.hpp"
#include "tarvo-guard/master/tests/fake_env.hpp"

namespace tarvo::guard {
namespace {

using namespace schedtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct PassRun {
  bool changed;
  FakeEnv env;
};

PassRun pass(ClusterState& st, SchedulerMemory& mem, int64_t now = kNow, const GuardConfig& cfg = defaultConfig()) {
  PassRun r;
  r.env.clock = now;
  r.changed = schedulerPass(st, cfg, now, mem, r.env);
  return r;
}

std::vector<std::string> moves(const ClusterState& st) {
  std::vector<std::string> out;
  for (const auto& [uuid, vm] : st.vms)
    if (vm.pending_action == "MIGRATE") out.push_back(vm.name + ":" + vm.host_id + "->" + vm.target_host_id);
  return out;
}

// ---------------------------------------------------------------- green mode

ClusterState greenCluster() {
  ClusterState st;
  st.mode = "green";
  st.master_node = "m";
  st.nodes["m"] = host("10.0.0.9", 70);
  st.vms["m1"] = running("m1", "m");
  st.vms["m2"] = running("m2", "m");
  st.vms["m3"] = running("m3", "m");
  return st;
}

TEST(GreenMode, ConsolidatesOneVmThenRespectsCooldownAndPendingMigration) {
  ClusterState st = greenCluster();
  st.nodes["a"] = host("10.0.0.1", 20);
  st.nodes["b"] = host("10.0.0.2", 50);
  st.vms["u1"] = running("web", "a");
  SchedulerMemory mem;

  PassRun r = pass(st, mem);
  EXPECT_TRUE(r.changed);
  EXPECT_THAT(moves(st), ElementsAre("web:a->b"));
  EXPECT_EQ(st.vms["u1"].pending_action_since, kNow);
  EXPECT_EQ(mem.lastBalanceTime, kNow);
  EXPECT_THAT(r.env.logs(), ElementsAre("[GREEN-MODE/CONSOLIDATION] Migrating VM 'web' from a to preferred "
                                        "target b (Score: 100.0)."));

  // The target reports the VM running; another VM could now go, but not before the cooldown.
  st.vms["u1"].host_id = "b";
  st.vms["u1"].pending_action.clear();
  st.vms["u1"].target_host_id.clear();
  st.vms["u2"] = running("api", "a");
  st.nodes["c"] = host("10.0.0.3", 10);
  for (auto& [n, node] : st.nodes) node.last_heartbeat = kNow + 299;
  EXPECT_THAT(moves((pass(st, mem, kNow + 299), st)), IsEmpty());

  // Cooldown over, but a migration is pending elsewhere.
  VMRecord other = running("busy", "m");
  other.pending_action = "MIGRATE";
  other.target_host_id = "b";
  other.pending_action_since = kNow + 250;
  st.vms["busy"] = other;
  for (auto& [n, node] : st.nodes) node.last_heartbeat = kNow + 300;
  pass(st, mem, kNow + 300);
  EXPECT_THAT(moves(st), ElementsAre("busy:m->b"));

  st.vms.erase("busy");
  pass(st, mem, kNow + 300);
  EXPECT_THAT(moves(st), ElementsAre("api:a->c"));
}

TEST(GreenMode, SourceAndTargetRules) {
  struct Case {
    const char* what;
    int sourceVms;          // movable VMs on a
    int targetRam;          // b's RAM percentage
    bool snapshotOnSource;  // a also runs a snapshot VM
    bool passthroughOnly;   // a's only VM is pinned
    int64_t blacklistAge;   // now - blacklisted_until of a's VMs (0: equal to now)
    bool sourceEco = false;
    std::string expect;     // "" for no move
  };
  const Case cases[] = {
      {"one VM moves", 1, 50, false, false, 1, false, "web0:a->b"},
      {"two VMs: at the threshold", 2, 50, false, false, 1, false, "web0:a->b"},
      {"three VMs: above the threshold", 3, 50, false, false, 1, false, ""},
      {"target at 85 % is allowed", 1, 85, false, false, 1, false, "web0:a->b"},
      {"target at 86 % is not", 1, 86, false, false, 1, false, ""},
      {"snapshot host is never a source", 1, 50, true, false, 1, false, ""},
      {"pinned VM alone never moves", 0, 50, false, true, 1, false, ""},
      {"blacklisted until now", 1, 50, false, false, 0, false, ""},
      {"blacklist expired a second ago", 1, 50, false, false, 1, false, "web0:a->b"},
      {"eco source is not emptied", 1, 50, false, false, 1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st = greenCluster();
    st.nodes["m"].resources.ram_used_mb = 900;  // 90 %: never a target here
    st.nodes["a"] = host("10.0.0.1", 20, c.sourceEco ? "eco" : "boost");
    st.nodes["b"] = host("10.0.0.2", c.targetRam);
    for (int i = 0; i < c.sourceVms; ++i) {
      VMRecord vm = running("web" + std::to_string(i), "a");
      vm.migration_blacklisted_until = kNow - c.blacklistAge;
      st.vms["u" + std::to_string(i)] = vm;
    }
    if (c.snapshotOnSource) {
      st.vms["snap"] = running("snap", "a");
      st.vms["snap"].has_snapshots = true;
    }
    if (c.passthroughOnly) {
      st.vms["pin"] = running("pin", "a");
      st.vms["pin"].has_passthrough = true;
    }
    SchedulerMemory mem;
    pass(st, mem);
    if (c.expect.empty())
      EXPECT_THAT(moves(st), IsEmpty());
    else
      EXPECT_THAT(moves(st), ElementsAre(c.expect));
  }
}

TEST(GreenMode, TargetScores) {
  struct Case {
    const char* what;
    int bRam, cRam;
    bool cSnapshot;     // c runs a snapshot VM
    bool partnerOnB;    // the VM's affinity partner runs on b
    bool antiOnC;       // c runs a VM the moving VM must avoid
    std::string expect;
    std::string score;
  };
  const Case cases[] = {
      {"lowest RAM", 40, 30, false, false, false, "c", "120.0"},
      {"snapshot host gets 30 points", 40, 60, true, false, false, "c", "120.0"},
      {"affinity partner gets 50 points", 40, 10, false, true, false, "b", "110.0"},
      {"anti-affinity excludes", 40, 10, false, false, true, "b", "110.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st = greenCluster();
    st.nodes["m"].resources.ram_used_mb = 900;
    st.nodes["a"] = host("10.0.0.1", 20);
    st.nodes["b"] = host("10.0.0.2", c.bRam);
    st.nodes["c"] = host("10.0.0.3", c.cRam);
    st.vms["m1"].name = "m1";
    VMRecord vm = running("web", "a");
    if (c.partnerOnB) vm.affinity_with = {"m1"}, st.vms["m1"].host_id = "b";
    if (c.antiOnC) vm.anti_affinity_with = {"m2"}, st.vms["m2"].host_id = "c";
    st.vms["u1"] = vm;
    if (c.cSnapshot) {
      st.vms["snap"] = running("snap", "c");
      st.vms["snap"].has_snapshots = true;
    }
    // b and c must not be sources themselves: give each enough VMs.
    for (const char* h : {"b", "c"})
      for (int i = 0; i < 3; ++i) st.vms[std::string(h) + std::to_string(i)] = running("x", h);
    SchedulerMemory mem;
    PassRun r = pass(st, mem);
    EXPECT_EQ(st.vms["u1"].target_host_id, c.expect);
    ASSERT_FALSE(r.env.logs().empty());
    EXPECT_THAT(r.env.logs().back(), ::testing::EndsWith("(Score: " + c.score + ")."));
  }
}

TEST(GreenMode, PowerCommands) {
  ClusterState st = greenCluster();
  st.nodes["m"].resources.ram_used_mb = 900;
  st.nodes["m1only"] = host("10.0.0.1", 20);  // empty, boost: eco
  st.nodes["sleep"] = host("10.0.0.2", 20, "eco");  // empty, eco: left alone
  st.nodes["busyeco"] = host("10.0.0.3", 20, "eco");
  for (int i = 0; i < 3; ++i) st.vms["be" + std::to_string(i)] = running("be", "busyeco");
  st.nodes["maint"] = host("10.0.0.4", 20);
  st.nodes["maint"].maintenance_mode = true;
  st.nodes["dead"] = host("10.0.0.5", 20, "boost", kNow - 46);
  st.vms["m1"].state = kStateShutOff;  // the master is empty too
  st.vms["m2"].state = kStateShutOff;
  st.vms["m3"].state = kStateShutOff;

  SchedulerMemory mem;
  mem.lastBalanceTime = kNow;  // no consolidation in these passes
  for (int round = 0; round < 2; ++round) {  // repeated every pass until the profile changes
    PassRun r = pass(st, mem);
    EXPECT_FALSE(r.changed);
    EXPECT_THAT(r.env.events,
                ElementsAre("log:[GREEN-MODE] Auto-correction: node busyeco has 3 active VMs but is in Eco! "
                            "Forced wakeup...",
                            "wake:10.0.0.3",
                            "log:[GREEN-MODE] Node m1only completely cleared and stable. Sending Eco-Profile "
                            "command...",
                            "eco:10.0.0.1"));
  }

  // No eco command while any VM has a target or a migration is pending.
  VMRecord starting = running("s", "busyeco");
  starting.state = kStateShutOff;
  starting.pending_action = "START";
  starting.target_host_id = "busyeco";
  st.vms["s"] = starting;
  EXPECT_THAT(pass(st, mem).env.power(), ElementsAre("wake:10.0.0.3"));
  st.vms["s"].pending_action = "MIGRATE";
  st.vms["s"].target_host_id = "";
  EXPECT_THAT(pass(st, mem).env.power(), ElementsAre("wake:10.0.0.3"));
}

TEST(GreenMode, EcoTargetWokenBeforeTheMove) {
  ClusterState st = greenCluster();
  st.nodes["m"].resources.ram_used_mb = 900;
  st.nodes["a"] = host("10.0.0.1", 20);
  st.nodes["b"] = host("10.0.0.2", 10, "eco");
  st.vms["u1"] = running("web", "a");
  SchedulerMemory mem;
  PassRun r = pass(st, mem);
  EXPECT_THAT(r.env.power(), ElementsAre("wake-wait:10.0.0.2"));
  EXPECT_THAT(moves(st), ElementsAre("web:a->b"));
}

// ---------------------------------------------------------------- balancing

ClusterState balanceCluster(int onA, int onB) {
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1");
  st.nodes["b"] = host("10.0.0.2");
  for (int i = 0; i < onA; ++i) st.vms["a" + std::to_string(i)] = running("va" + std::to_string(i), "a");
  for (int i = 0; i < onB; ++i) st.vms["b" + std::to_string(i)] = running("vb" + std::to_string(i), "b");
  return st;
}

TEST(Balancing, MovesOnlyAcrossADifferenceOfTwo) {
  struct Case {
    int onA, onB;
    std::string expect;
  };
  const Case cases[] = {{3, 2, ""}, {4, 2, "va0:a->b"}, {2, 4, "vb0:b->a"}, {1, 0, ""}, {2, 0, "va0:a->b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.onA << "/" << c.onB);
    ClusterState st = balanceCluster(c.onA, c.onB);
    SchedulerMemory mem;
    PassRun r = pass(st, mem);
    if (c.expect.empty()) {
      EXPECT_THAT(moves(st), IsEmpty());
      EXPECT_FALSE(r.changed);
      EXPECT_EQ(mem.lastBalanceTime, 0);
    } else {
      EXPECT_THAT(moves(st), ElementsAre(c.expect));
      EXPECT_TRUE(r.changed);
      EXPECT_EQ(mem.lastBalanceTime, kNow);
    }
  }
  ClusterState st = balanceCluster(4, 2);
  SchedulerMemory mem;
  EXPECT_THAT(pass(st, mem).env.logs(),
              ElementsAre("[BOOST-MODE/LOAD-BALANCING] Balancing cluster: Migrating VM 'va0' from overloaded "
                          "node a to underloaded node b."));
}

TEST(Balancing, AffinityBreaksTiesOnly) {
  struct Case {
    const char* what;
    std::string partnerOn;  // host of the moving VM's partner
    bool withAffinity;
    std::string expect;
  };
  const Case cases[] = {
      {"no affinity: first examined wins", "c", false, "b"},
      {"partner on the second: it wins", "c", true, "c"},
      {"partner on the first: it stays", "b", true, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st = balanceCluster(4, 0);
    st.nodes["c"] = host("10.0.0.3");
    // b and c both at count 1; the partner is one of those VMs.
    st.vms["pb"] = running("pb", "b");
    st.vms["pc"] = running("pc", "c");
    if (c.withAffinity) {
      for (int i = 0; i < 4; ++i) st.vms["a" + std::to_string(i)].affinity_with = {c.partnerOn == "b" ? "pb" : "pc"};
    }
    SchedulerMemory mem;
    pass(st, mem);
    EXPECT_EQ(st.vms["a0"].target_host_id, c.expect);
  }
}

TEST(Balancing, GatesAndWakeUps) {
  struct Case {
    const char* what;
    int64_t lastBalanceAge;  // now - lastBalanceTime
    bool migrationPending;
    bool targetEco;
    bool targetAnti;
    std::vector<std::string> power;
    bool moved;
  };
  const Case cases[] = {
      {"cooldown not over", 299, false, false, false, {}, false},
      {"cooldown just over", 300, false, false, false, {}, true},
      {"migration pending", 1000, true, false, false, {}, false},
      {"eco target: woken in the background and before the move",
       1000, false, true, false, {"wake:10.0.0.2", "wake-wait:10.0.0.2"}, true},
      {"eco host woken even without a move", 10, false, true, false, {"wake:10.0.0.2"}, false},
      {"anti-affinity target excluded", 1000, false, false, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st = balanceCluster(4, 0);
    st.mode = "";
    if (c.targetEco) st.nodes["b"].power_state = "eco";
    if (c.targetAnti) {
      st.vms["avoid"] = running("avoid", "b");
      st.vms["avoid"].state = kStateShutOff;
      for (int i = 0; i < 4; ++i) st.vms["a" + std::to_string(i)].anti_affinity_with = {"avoid"};
    }
    if (c.migrationPending) {
      st.vms["a3"].pending_action = "MIGRATE";
      st.vms["a3"].target_host_id = "x";
      st.vms["a3"].pending_action_since = kNow;
    }
    SchedulerMemory mem;
    mem.lastBalanceTime = kNow - c.lastBalanceAge;
    PassRun r = pass(st, mem);
    EXPECT_EQ(r.env.power(), c.power);
    EXPECT_EQ(st.vms["a0"].pending_action == "MIGRATE", c.moved);
  }
}

TEST(Balancing, SkipsDeadAndMaintenanceHosts) {
  ClusterState st = balanceCluster(5, 0);
  st.nodes["b"].maintenance_mode = true;
  st.nodes["c"] = host("10.0.0.3", 50, "eco", kNow - 46);  // dead: not woken, not a target
  st.nodes["d"] = host("10.0.0.4", 50, "eco");
  st.nodes["d"].maintenance_mode = true;
  SchedulerMemory mem;
  PassRun r = pass(st, mem);
  EXPECT_THAT(r.env.power(), IsEmpty());
  EXPECT_THAT(moves(st), IsEmpty());
}

}  // namespace
}  // namespace tarvo::guard

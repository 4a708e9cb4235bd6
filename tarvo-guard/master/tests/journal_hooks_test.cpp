// What the scheduler's passes put in the decision journal: each kind of decision with the
// inputs it weighed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo-guard/journal/decisions.hpp"
#include "tarvo-guard/master/scheduler.hpp"
#include "tarvo-guard/master/tests/fake_env.hpp"

namespace tarvo::guard {
namespace {

using namespace schedtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

class RecordingJournal : public JournalSink {
 public:
  std::vector<JournalRecord> records;
  void record(JournalRecord r) override { records.push_back(std::move(r)); }
};

class JournalEnv : public FakeEnv {
 public:
  RecordingJournal sink;
  JournalSink& journal() override { return sink; }
  // "kind vm hosts..." per record, for comparing a pass's decisions at a glance.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : sink.records) {
      std::string s = r.kind + " " + (r.vm.empty() ? "-" : r.vm);
      for (const auto& h : r.hosts) s += " " + h;
      out.push_back(s);
    }
    return out;
  }
  const JournalRecord& only(const std::string& kind) const {
    for (const auto& r : sink.records)
      if (r.kind == kind) return r;
    throw std::runtime_error("no record of kind " + kind);
  }
};

std::vector<std::string> verdicts(const JournalRecord& r) {
  std::vector<std::string> out;
  for (const auto& c : r.inputs["candidates"])
    out.push_back(c["host"].get<std::string>() + ":" + c["verdict"].get<std::string>());
  return out;
}

std::vector<std::string> run(ClusterState& st, SchedulerMemory& mem, JournalEnv& env, int64_t now = kNow) {
  env.sink.records.clear();
  env.clock = now;
  schedulerPass(st, defaultConfig(), now, mem, env);
  return env.lines();
}

TEST(JournalHooks, FailoverFromDeathToNewHome) {
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 100);
  st.nodes["b"] = host("10.0.0.2", 20);
  st.nodes["c"] = host("10.0.0.3", 60);
  st.nodes["d"] = host("10.0.0.4", 5);
  st.nodes["d"].maintenance_mode = true;
  st.nodes["e"] = host("10.0.0.5", 1);
  st.vms["u1"] = running("web", "a");
  st.vms["u2"] = running("db", "e");
  st.vms["u1"].anti_affinity_with = {"u2"};
  SchedulerMemory mem;
  JournalEnv env;

  EXPECT_THAT(run(st, mem, env), ElementsAre("host_dead - a", "failover web a b"));
  EXPECT_EQ(env.only("host_dead").reason, "no heartbeat for 100 s (threshold 45 s)");
  const JournalRecord& f = env.only("failover");
  EXPECT_EQ(f.vm_uuid, "u1");
  EXPECT_THAT(verdicts(f), ElementsAre("a:dead", "b:chosen", "c:higher RAM use", "d:maintenance",
                                       "e:anti-affinity conflict"));
  EXPECT_EQ(f.inputs["candidates"][2]["value"], 0.6 - 0.5);  // no affinity rule: every host is a partner

  // Still starting: nothing new; then running on b: the failover is done, its duration
  // measured from a's last heartbeat.
  EXPECT_THAT(run(st, mem, env, kNow + 10), IsEmpty());
  st.vms["u1"].host_id = "b";
  st.vms["u1"].pending_action.clear();
  EXPECT_THAT(run(st, mem, env, kNow + 20), ElementsAre("failover_done web b"));
  EXPECT_EQ(env.only("failover_done").inputs["duration_seconds"], 120);
  EXPECT_EQ(env.only("failover_done").inputs["since_decision_seconds"], 20);

  st.nodes["a"].last_heartbeat = kNow + 30;
  EXPECT_THAT(run(st, mem, env, kNow + 30), ElementsAre("host_alive - a"));
  EXPECT_THAT(run(st, mem, env, kNow + 40), IsEmpty());
}

// The pass at the moment a host crosses the threshold fails its VM over; the regular
// passes then follow that failover to its end, as they do their own.
TEST(JournalHooks, AFailoverOfTheEarlyPassIsFollowedToItsEnd) {
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 100);
  st.nodes["b"] = host("10.0.0.2", 20);
  st.vms["u1"] = running("web", "a");
  SchedulerMemory mem;
  mem.lastBalanceTime = kNow;
  JournalEnv env;
  env.clock = kNow;
  ASSERT_TRUE(failoverPass(st, defaultConfig(), kNow, mem, env));
  EXPECT_THAT(env.lines(), ElementsAre("host_dead - a", "failover web a b"));

  st.vms["u1"].host_id = "b";
  st.vms["u1"].pending_action.clear();
  EXPECT_THAT(run(st, mem, env, kNow + 10), ElementsAre("failover_done web b"));
  EXPECT_EQ(env.only("failover_done").inputs["duration_seconds"], 110);
}

// A migration whose source died, with the target's fresh report not listing the VM: the
// settlement and the failover it leads to are both on record.
TEST(JournalHooks, AMigrationCutByADeathIsSettledOnRecord) {
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 100);
  st.nodes["b"] = host("10.0.0.2", 40, "boost", kNow - 5);
  st.nodes["c"] = host("10.0.0.3", 20);
  VMRecord vm = running("web", "a");
  vm.pending_action = action::kMigrate;
  vm.target_host_id = "b";
  vm.pending_action_since = kNow - 120;
  st.vms["u1"] = vm;
  SchedulerMemory mem;
  mem.lastBalanceTime = kNow;
  JournalEnv env;

  EXPECT_THAT(run(st, mem, env), IsSupersetOf({"migration_settled web a b", "failover web a c"}));
  const JournalRecord& settled = env.only("migration_settled");
  EXPECT_EQ(settled.reason, "migration cut by the death of a: not running on the target");
  EXPECT_EQ(settled.inputs["attempt"], 1);
  EXPECT_EQ(settled.inputs["fails_over"], true);
  EXPECT_EQ(env.only("failover").reason, "migration cut by the death of its host");
}

TEST(JournalHooks, AVmThatCannotFailOverIsRecordedOnce) {
  const struct {
    const char* what;
    bool passthrough;
    std::string reason;
  } cases[] = {
      {"no live host", false, "no host can take the VM"},
      {"pinned", true, "passthrough hardware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.nodes["a"] = host("10.0.0.1", 10, "boost", kNow - 100);
    st.nodes["b"] = host("10.0.0.2", 10, "boost", kNow - 100);
    st.nodes["m"] = host("10.0.0.9", 10);
    st.nodes["m"].resources.ram_total_mb = 0;
    st.vms["u1"] = running("web", "a");
    st.vms["u1"].has_passthrough = c.passthrough;
    SchedulerMemory mem;
    JournalEnv env;
    EXPECT_THAT(run(st, mem, env), ElementsAre("host_dead - a", "host_dead - b", "failover_impossible web a"));
    EXPECT_EQ(env.only("failover_impossible").reason, c.reason);
    EXPECT_THAT(run(st, mem, env, kNow + 10), IsEmpty());
  }
}

TEST(JournalHooks, DependenciesWatchdogAndPower) {
  ClusterState st;
  st.nodes["a"] = host("10.0.0.1", 10);
  st.nodes["b"] = host("10.0.0.2", 10, "eco");
  st.vms["db"] = running("db", "a");
  VMRecord app;
  app.name = "app";
  app.host_id = "a";
  app.target_host_id = "a";
  app.state = kStateShutOff;
  app.pending_action = action::kStartPendingDeps;
  app.depends_on = {"db"};
  app.dependency_wait_since = kNow - 30;
  st.vms["app"] = app;
  VMRecord stuck = running("stuck", "a");
  stuck.pending_action = action::kMigrate;
  stuck.target_host_id = "b";
  stuck.pending_action_since = kNow - 901;
  st.vms["stuck"] = stuck;
  SchedulerMemory mem;
  mem.lastBalanceTime = kNow;  // no move this pass
  JournalEnv env;

  EXPECT_THAT(run(st, mem, env), ElementsAre("dependency_release app a", "migration_stuck stuck a b", "wake_up - b"));
  EXPECT_EQ(env.only("dependency_release").inputs["waited_seconds"], 30);
  EXPECT_EQ(env.only("migration_stuck").inputs["attempt"], 1);
  EXPECT_EQ(env.only("wake_up").inputs["host_ip"], "10.0.0.2");

  // A dependency gone for longer than the wait: the start is given up.
  st.vms["app"].pending_action = action::kStartPendingDeps;
  st.vms["app"].dependency_wait_since = kNow - 601;
  st.vms["db"].state = kStateShutOff;
  st.nodes["b"].power_state = "boost";
  EXPECT_THAT(run(st, mem, env), ElementsAre("dependency_timeout app a"));
  EXPECT_EQ(env.only("dependency_timeout").reason, "in attesa che 'db' sia in esecuzione");
}

TEST(JournalHooks, MovesCarryTheirScoresAndCandidates) {
  {
    SCOPED_TRACE("balancing");
    ClusterState st;
    st.nodes["a"] = host("10.0.0.1", 50);
    st.nodes["b"] = host("10.0.0.2", 50);
    st.nodes["c"] = host("10.0.0.3", 50, "boost", kNow - 100);
    for (int i = 0; i < 3; ++i) st.vms["u" + std::to_string(i)] = running("web" + std::to_string(i), "a");
    SchedulerMemory mem;
    JournalEnv env;
    EXPECT_THAT(run(st, mem, env), ElementsAre("host_dead - c", "migration_asked web0 a b"));
    const JournalRecord& m = env.only("migration_asked");
    EXPECT_EQ(m.inputs["phase"], "balancing");
    EXPECT_EQ(m.inputs["source_vms"], 3);
    EXPECT_EQ(m.inputs["target_vms"], 0);
    EXPECT_THAT(verdicts(m), ElementsAre("a:source", "b:chosen", "c:dead"));
  }
  {
    SCOPED_TRACE("consolidation, then eco for the emptied host");
    ClusterState st;
    st.mode = "green";
    st.master_node = "m";
    st.nodes["m"] = host("10.0.0.9", 70);
    for (int i = 0; i < 3; ++i) st.vms["m" + std::to_string(i)] = running("m" + std::to_string(i), "m");
    st.nodes["a"] = host("10.0.0.1", 20);
    st.nodes["b"] = host("10.0.0.2", 90);
    st.vms["u1"] = running("web", "a");
    SchedulerMemory mem;
    JournalEnv env;
    EXPECT_THAT(run(st, mem, env), ElementsAre("migration_asked web a m"));
    const JournalRecord& m = env.only("migration_asked");
    EXPECT_EQ(m.inputs["phase"], "consolidation");
    EXPECT_EQ(m.inputs["score"], 80.0);  // 100 - 70 % RAM, + 50: no affinity rule makes every host a partner
    EXPECT_THAT(verdicts(m), ElementsAre("a:source", "b:RAM above the ceiling", "m:chosen"));

    st.vms["u1"].host_id = "m";
    st.vms["u1"].pending_action.clear();
    st.vms["u1"].target_host_id.clear();
    // b is emptied too: it holds nothing and is in boost.
    EXPECT_THAT(run(st, mem, env), ElementsAre("eco - a", "eco - b"));
  }
}

}  // namespace
}  // namespace tarvo::guard

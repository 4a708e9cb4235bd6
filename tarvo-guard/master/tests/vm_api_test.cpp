#include "tarvo-guard/master/vm_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo-guard/master/tests/api_fixture.hpp"

namespace tarvo::guard {
namespace {

using ::testing::ElementsAre;
using testing::ApiFixture;
using testing::HandlerFn;

constexpr const char* kQueued = "{\"status\": \"Action queued\"}";
constexpr const char* kOk = "{\"status\": \"ok\"}";

class VMActionTest : public ApiFixture {
 protected:
  void SetUp() override {
    addNode("a", "10.0.0.1");
    addNode("b", "10.0.0.2");
    addVM("u-web", "web", "a");
    addVM("u-db", "db", "a", kStateShutOff);
  }
};

TEST_P(VMActionTest, UnusableRequestsGetAnEmpty200) {
  struct Case {
    const char* method;
    const char* body;
  };
  const Case cases[] = {
      {"GET", R"({"uuid":"u-web","action":"STOP"})"},
      {"PUT", R"({"uuid":"u-web","action":"STOP"})"},
      {"POST", "not json"},
      {"POST", ""},
      {"POST", R"(["u-web"])"},
      {"POST", R"({"uuid":5,"action":"STOP"})"},
      {"POST", R"({"uuid":"u-none","action":"STOP"})"},
  };
  for (const auto& c : cases) {
    auto res = callExpectUnchanged(handleVMAction, c.body, c.method);
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(res.body, "") << c.body;
    EXPECT_EQ(res.header("Content-Type"), "") << c.body;
  }
}

TEST_P(VMActionTest, MigrateRefusalsComeInOrder) {
  addVM("u-x", "x", "b").anti_affinity_with = {"u-web2"};
  struct Case {
    std::string name;
    std::function<void(VMRecord&)> setup;
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"passthrough wins over snapshots",
       [](VMRecord& r) { r.has_passthrough = r.has_snapshots = true; }, "b",
       "Cannot migrate a VM pinned to physical hardware (Active Passthrough)."},
      {"snapshots", [](VMRecord& r) { r.has_snapshots = true; }, "", "Cannot migrate a VM with active snapshots."},
      {"own anti-affinity list", [](VMRecord& r) { r.anti_affinity_with = {"u-x"}; }, "b",
       "Cannot migrate 'web2' to 'b': this would violate an anti-affinity rule (a VM it must never share a "
       "host with is already there or heading there)."},
      // u-x lists this VM: the rule binds both ways.
      {"other side's list", [](VMRecord&) {}, "b",
       "Cannot migrate 'web2' to 'b': this would violate an anti-affinity rule (a VM it must never share a "
       "host with is already there or heading there)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VMRecord& r = addVM("u-web2", "web2", "a");
    r = VMRecord{};
    r.name = "web2";
    r.host_id = "a";
    r.state = kStateRunning;
    c.setup(r);
    auto res = callExpectUnchanged(
        handleVMAction, R"({"uuid":"u-web2","action":"MIGRATE","target_host_id":")" + c.target + "\"}");
    expectPlainError(res, 409, c.message);
  }
  EXPECT_TRUE(peers.bootLines().empty());
}

TEST_P(VMActionTest, AntiAffinityCountsAVMHeadingToTheTarget) {
  VMRecord& other = addVM("u-other", "other", "a");
  other.target_host_id = "b";
  other.pending_action = "MIGRATE";
  vm("u-web").anti_affinity_with = {"u-other"};
  auto res = callExpectUnchanged(handleVMAction, R"({"uuid":"u-web","action":"MIGRATE","target_host_id":"b"})");
  EXPECT_EQ(res.status, 409);
}

TEST_P(VMActionTest, MigrateQueuesAndResetsTheFailureCount) {
  VMRecord& r = vm("u-web");
  r.migration_failure_count = 3;
  r.migration_blacklisted_until = kNow + 100;
  r.last_migration_error = "earlier";
  auto res = call(handleVMAction, R"({"uuid":"u-web","action":"MIGRATE","target_host_id":"b"})");
  expectFixedBody(res, kQueued);
  EXPECT_EQ(res.body.size(), 27u);

  for (const VMRecord& got : {vm("u-web"), fileState().vms.at("u-web")}) {
    EXPECT_EQ(got.pending_action, "MIGRATE");
    EXPECT_EQ(got.pending_action_since, kNow);
    EXPECT_EQ(got.target_host_id, "b");
    EXPECT_EQ(got.host_id, "a");
    EXPECT_EQ(got.migration_failure_count, 0);
    EXPECT_EQ(got.migration_blacklisted_until, 0);
    EXPECT_EQ(got.last_migration_error, "earlier");
  }
  EXPECT_TRUE(peers.bootLines().empty()) << "a target in boost is not woken";
  EXPECT_TRUE(logged("[MASTER-API] Action 'MIGRATE' requested for VM 'web'\n"));
}

TEST_P(VMActionTest, MigrateWakesATargetInEcoFirst) {
  ctx.store.state.nodes["b"].power_state = "eco";
  auto res = call(handleVMAction, R"({"uuid":"u-web","action":"MIGRATE","target_host_id":"b"})");
  expectFixedBody(res, kQueued);
  EXPECT_THAT(peers.bootLines(), ElementsAre("10.0.0.2/power/boost"));
  EXPECT_TRUE(logged("[DRS] Target node b is in Eco-Mode. Waking up before migration...\n"));
  EXPECT_EQ(fileState().vms.at("u-web").pending_action, "MIGRATE");
}

TEST_P(VMActionTest, FailedWakeUpRefusesWith500) {
  ctx.store.state.nodes["b"].power_state = "eco";
  peers.bootAnswer = Error{Code::kUnavailable, "connection refused"};
  auto res = callExpectUnchanged(handleVMAction, R"({"uuid":"u-web","action":"MIGRATE","target_host_id":"b"})");
  expectPlainError(res, 500, "Error waking up target node: timeout waking up node 10.0.0.2");
  EXPECT_EQ(peers.bootLines().size(), 3u);
}

TEST_P(VMActionTest, MigrateWithoutTargetKeepsTheOldOneAndChecksNothingElse) {
  vm("u-web").target_host_id = "old";
  ctx.store.state.nodes["b"].power_state = "eco";
  expectFixedBody(call(handleVMAction, R"({"uuid":"u-web","action":"MIGRATE"})"), kQueued);
  EXPECT_EQ(vm("u-web").target_host_id, "old");
  // An unknown target host is not checked either.
  expectFixedBody(call(handleVMAction, R"({"uuid":"u-web","action":"MIGRATE","target_host_id":"zz"})"), kQueued);
  EXPECT_EQ(fileState().vms.at("u-web").target_host_id, "zz");
  EXPECT_TRUE(peers.bootLines().empty());
}

TEST_P(VMActionTest, OtherActionsAreStoredAsGivenAndReplaceAPendingOne) {
  vm("u-web").pending_action = "MIGRATE";
  vm("u-web").migration_failure_count = 2;
  for (std::string action : {"STOP", "DESTROY", "REBOOT-LATER", "START"}) {
    clock.advance(1);
    expectFixedBody(call(handleVMAction, R"({"uuid":"u-web","action":")" + action + "\"}"), kQueued);
    EXPECT_EQ(fileState().vms.at("u-web").pending_action, action);
    EXPECT_EQ(fileState().vms.at("u-web").pending_action_since, clock.unixNow());
  }
  EXPECT_EQ(vm("u-web").migration_failure_count, 2) << "only MIGRATE resets the count";
}

TEST_P(VMActionTest, StartWithUnmetDependencyWaits) {
  VMRecord& app = addVM("u-app", "app", "a", kStateShutOff);
  app.depends_on = {"u-web", "u-db"};
  app.target_host_id = "a";
  auto res = call(handleVMAction, R"({"uuid":"u-app","action":"START","target_host_id":"b"})");
  expectFixedBody(res, R"({"status": "waiting-for-dependency", "reason": "in attesa che 'db' sia in esecuzione"})");
  for (const VMRecord& got : {vm("u-app"), fileState().vms.at("u-app")}) {
    EXPECT_EQ(got.pending_action, "START_PENDING_DEPS");
    EXPECT_EQ(got.dependency_wait_since, kNow);
    EXPECT_EQ(got.pending_action_since, kNow);
    EXPECT_EQ(got.target_host_id, "b");
  }
  EXPECT_TRUE(logged("[DEPENDENCY] Start of 'app' pending: in attesa che 'db' sia in esecuzione\n"));
  EXPECT_FALSE(logged("[MASTER-API]"));

  // A deleted dependency is named by its key.
  app.depends_on = {"u-gone"};
  res = call(handleVMAction, R"({"uuid":"u-app","action":"START"})");
  expectFixedBody(res,
                  R"x({"status": "waiting-for-dependency", "reason": "dipendenza 'u-gone' non trovata (forse cancellata)"})x");
}

TEST_P(VMActionTest, StartWithRunningDependenciesIsQueuedOnTheOldTarget) {
  VMRecord& app = addVM("u-app", "app", "a", kStateShutOff);
  app.depends_on = {"u-web"};
  app.target_host_id = "b";
  expectFixedBody(call(handleVMAction, R"({"uuid":"u-app","action":"START"})"), kQueued);
  VMRecord got = fileState().vms.at("u-app");
  EXPECT_EQ(got.pending_action, "START");
  EXPECT_EQ(got.target_host_id, "b");
  EXPECT_EQ(got.dependency_wait_since, 0);
}

TEST_P(VMActionTest, WaitingBodyStaysValidJsonForAnyName) {
  const std::string names[] = {"plain-name", "quote\"d", "back\\slash", "line\nfeed", "tab\there", "a&b<c>",
                               "\x01ctl"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ctx.store.state.vms.clear();
    addVM("u-dep", name, "a", kStateShutOff);
    addVM("u-app", "app", "a", kStateShutOff).depends_on = {"u-dep"};
    auto res = call(handleVMAction, R"({"uuid":"u-app","action":"START"})");
    nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << res.body;
    EXPECT_EQ(j["status"], "waiting-for-dependency");
    EXPECT_EQ(j["reason"], "in attesa che '" + name + "' sia in esecuzione");
  }
  // Names that need no escaping come out byte for byte, <, > and & included.
  EXPECT_EQ(waitingForDependencyBody("in attesa che 'a&b<c>' sia in esecuzione"),
            R"({"status": "waiting-for-dependency", "reason": "in attesa che 'a&b<c>' sia in esecuzione"})");
}

TEST_P(VMActionTest, AFailedStateWriteIsReported) {
  // A directory in the way of the temporary file makes every write fail.
  std::filesystem::create_directory(ctx.layout.stateTmpFile());
  expectPlainError(call(handleVMAction, R"({"uuid":"u-web","action":"STOP"})"), 500, "Error saving cluster state");
  EXPECT_EQ(vm("u-web").pending_action, "STOP");  // kept in memory for the next write
}

// ---------------------------------------------------------------- start-all

class StartAllTest : public ApiFixture {};

TEST_P(StartAllTest, OnlyPost) {
  expectPlainError(callExpectUnchanged(handleStartAllVMs, "", "GET"), 405, "Method Not Allowed");
}

TEST_P(StartAllTest, NothingToStart) {
  addVM("u-run", "run", "a");
  addVM("u-busy", "busy", "a", kStateShutOff).pending_action = "STOP";
  auto res = call(handleStartAllVMs, "ignored, not JSON");
  expectJsonReport(res, "{\"started_immediately\":0,\"status\":\"ok\",\"total\":0,\"waiting_for_deps\":0}\n");
  EXPECT_TRUE(logged("[MASTER-API] Bulk start requested: 0 VMs started immediately, 0 waiting on dependencies.\n"));
  EXPECT_EQ(fileState().vms.at("u-busy").pending_action, "STOP");
}

TEST_P(StartAllTest, StartsOnOwnersAndQueuesDependents) {
  addVM("u-run", "run", "a");                                    // running: skipped
  addVM("u-pend", "pend", "a", kStateShutOff).pending_action = "DESTROY";  // pending: skipped
  addVM("u-paused", "paused", "b", 3).boot_priority = 5;        // paused counts as stopped
  VMRecord& db = addVM("u-db", "db", "a", kStateShutOff);
  db.boot_priority = 1;
  db.target_host_id = "elsewhere";
  VMRecord& app = addVM("u-app", "app", "b", kStateShutOff);
  app.boot_priority = 2;
  app.depends_on = {"u-db"};  // same batch: waits for the scheduler
  VMRecord& web = addVM("u-web", "web", "b", kStateShutOff);
  web.boot_priority = 3;
  web.depends_on = {"u-run"};

  auto res = call(handleStartAllVMs, "");
  expectJsonReport(res, "{\"started_immediately\":3,\"status\":\"ok\",\"total\":4,\"waiting_for_deps\":1}\n");

  ClusterState file = fileState();
  struct Want {
    const char* uuid;
    const char* action;
    const char* target;
    int64_t waitSince;
  };
  const Want wants[] = {{"u-db", "START", "a", 0},
                        {"u-app", "START_PENDING_DEPS", "b", kNow},
                        {"u-web", "START", "b", 0},
                        {"u-paused", "START", "b", 0},
                        {"u-run", "", "", 0},
                        {"u-pend", "DESTROY", "", 0}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.uuid);
    const VMRecord& got = file.vms.at(w.uuid);
    EXPECT_EQ(got.pending_action, w.action);
    EXPECT_EQ(got.target_host_id, w.target);
    EXPECT_EQ(got.dependency_wait_since, w.waitSince);
    EXPECT_EQ(got, vm(w.uuid));
  }
  EXPECT_TRUE(logged("[DEPENDENCY] Bulk start: 'u-app' waiting (in attesa che 'db' sia in esecuzione)\n"));
  EXPECT_TRUE(logged("[MASTER-API] Bulk start requested: 3 VMs started immediately, 1 waiting on dependencies.\n"));
}

// ---------------------------------------------------------------- dependencies

class DependenciesTest : public ApiFixture {
 protected:
  void SetUp() override {
    addVM("a", "vm-a", "h");
    addVM("b", "vm-b", "h");
    addVM("c", "vm-c", "h");
    addVM("d", "vm-d", "h");
    vm("a").depends_on = {"b"};
    vm("c").depends_on = {"a"};
  }
};

TEST_P(DependenciesTest, Refusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string message;
  };
  const std::string cycle =
      "{\"error\": \"this dependency would create a cycle (e.g. A depends on B which depends, even indirectly, "
      "on A)\"}";
  const Case cases[] = {
      {"GET", R"({"uuid":"d"})", 405, "Method Not Allowed"},
      {"POST", "{", 400, "{\"error\": \"invalid request body\"}"},
      {"POST", R"({"uuid":"d","depends_on":"a"})", 400, "{\"error\": \"invalid request body\"}"},
      {"POST", R"({"uuid":"zz","depends_on":[]})", 404, "{\"error\": \"VM not found\"}"},
      {"POST", R"({"uuid":"d","depends_on":["d"]})", 409, "{\"error\": \"a VM cannot depend on itself\"}"},
      {"POST", R"({"uuid":"d","depends_on":["a","zz","d"]})", 400, "{\"error\": \"dependency 'zz' not found\"}"},
      {"POST", R"({"uuid":"d","depends_on":["d","zz"]})", 409, "{\"error\": \"a VM cannot depend on itself\"}"},
      {"POST", R"({"uuid":"b","depends_on":["a"]})", 409, cycle},       // direct: a -> b
      {"POST", R"({"uuid":"b","depends_on":["d","c"]})", 409, cycle},   // indirect: c -> a -> b
  };
  for (const auto& c : cases) {
    auto res = callExpectUnchanged(handleSetVMDependencies, c.body, c.method);
    expectPlainError(res, c.status, c.message);
  }
}

TEST_P(DependenciesTest, SetAndClear) {
  expectFixedBody(call(handleSetVMDependencies, R"({"uuid":"d","depends_on":["a","c"],"boot_priority":5})"), kOk);
  EXPECT_TRUE(logged("[DEPENDENCY] Dependencies of 'vm-d' updated: [a c] (boot priority: 5)\n"));
  EXPECT_THAT(fileState().vms.at("d").depends_on, ElementsAre("a", "c"));
  EXPECT_EQ(fileState().vms.at("d").boot_priority, 5);

  expectFixedBody(call(handleSetVMDependencies, R"({"uuid":"d","depends_on":[],"boot_priority":2})"), kOk);
  EXPECT_TRUE(logged("[DEPENDENCY] Dependencies of 'vm-d' updated: [] (boot priority: 2)\n"));
  EXPECT_TRUE(vm("d").depends_on.empty());
  EXPECT_EQ(fileState().vms.at("d").boot_priority, 2);

  // Missing keys clear the list and the priority.
  expectFixedBody(call(handleSetVMDependencies, R"({"uuid":"a"})"), kOk);
  EXPECT_TRUE(fileState().vms.at("a").depends_on.empty());
  EXPECT_EQ(fileState().vms.at("a").boot_priority, 0);
}

TEST(WouldCreateDependencyCycle, Cases) {
  VMMap vms;
  auto dep = [&](const std::string& k, std::vector<std::string> d) { vms[k].depends_on = std::move(d); };
  dep("a", {"b"});
  dep("b", {"c", "x"});
  dep("c", {});
  dep("x", {"ghost"});  // no record for ghost
  dep("m", {"n", "o"});
  dep("n", {"p"});
  dep("o", {"p"});
  dep("p", {"q"});
  dep("self", {"self"});  // its own list is not read

  struct Case {
    std::string uuid;
    std::vector<std::string> proposed;
    bool cycle;
  };
  const Case cases[] = {
      {"c", {"a"}, true},          // c <- b <- a
      {"x", {"a"}, true},          // reached through the second entry of b
      {"c", {"x"}, false},
      {"q", {"m"}, true},          // diamond, reached twice
      {"z", {"m", "a"}, false},
      {"a", {}, false},
      {"self", {"c"}, false},
      {"a", {"ghost", "c"}, false},
      {"b", {"c", "a"}, true},     // found from a later starting point
  };
  for (const auto& c : cases)
    EXPECT_EQ(wouldCreateDependencyCycle(c.uuid, c.proposed, vms), c.cycle) << c.uuid;

  // A long chain does not exhaust the call stack.
  VMMap chain;
  for (int i = 0; i < 100000; ++i) chain[std::to_string(i)].depends_on = {std::to_string(i + 1)};
  EXPECT_TRUE(wouldCreateDependencyCycle("100000", {"0"}, chain));
}

// ---------------------------------------------------------------- affinity

class AffinityTest : public ApiFixture {
 protected:
  void SetUp() override {
    addVM("a", "vm-a", "h");
    addVM("b", "vm-b", "h");
    addVM("c", "vm-c", "h");
  }
};

TEST_P(AffinityTest, RefusalsInOrder) {
  struct Case {
    std::string method, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", R"({"uuid":"a"})", 405, "Method Not Allowed"},
      {"POST", "[1", 400, "{\"error\": \"invalid request body\"}"},
      {"POST", R"({"uuid":"a","affinity_with":{}})", 400, "{\"error\": \"invalid request body\"}"},
      {"POST", R"({"uuid":"zz"})", 404, "{\"error\": \"VM not found\"}"},
      {"POST", R"({"uuid":"a","anti_affinity_with":["b","a"]})", 409,
       "{\"error\": \"a VM cannot be anti-affine with itself\"}"},
      // The anti-affinity list is checked whole before the affinity list.
      {"POST", R"({"uuid":"a","affinity_with":["a"],"anti_affinity_with":["zz"]})", 400,
       "{\"error\": \"VM 'zz' not found\"}"},
      {"POST", R"({"uuid":"a","affinity_with":["a"],"anti_affinity_with":["b"]})", 409,
       "{\"error\": \"a VM cannot be affine with itself\"}"},
      {"POST", R"({"uuid":"a","affinity_with":["yy"]})", 400, "{\"error\": \"VM 'yy' not found\"}"},
      {"POST", R"({"uuid":"a","affinity_with":["c","b"],"anti_affinity_with":["b"]})", 409,
       "{\"error\": \"VM 'b' cannot be both affine and anti-affine at the same time\"}"},
  };
  for (const auto& c : cases) {
    auto res = callExpectUnchanged(handleSetVMAffinity, c.body, c.method);
    expectPlainError(res, c.status, c.message);
  }
}

TEST_P(AffinityTest, ReplacesOnlyTheNamedVMsLists) {
  vm("a").affinity_with = {"c"};
  vm("a").anti_affinity_with = {"c"};
  expectFixedBody(call(handleSetVMAffinity, R"({"uuid":"a","affinity_with":["b"],"anti_affinity_with":["c"]})"), kOk);
  EXPECT_TRUE(logged("[AFFINITY] Rules for 'vm-a' updated: affinity=[b], anti-affinity=[c]\n"));
  ClusterState file = fileState();
  EXPECT_THAT(file.vms.at("a").affinity_with, ElementsAre("b"));
  EXPECT_THAT(file.vms.at("a").anti_affinity_with, ElementsAre("c"));
  EXPECT_TRUE(file.vms.at("b").affinity_with.empty());
  EXPECT_TRUE(file.vms.at("c").anti_affinity_with.empty());

  expectFixedBody(call(handleSetVMAffinity, R"({"uuid":"a"})"), kOk);
  EXPECT_TRUE(logged("[AFFINITY] Rules for 'vm-a' updated: affinity=[], anti-affinity=[]\n"));
  EXPECT_TRUE(fileState().vms.at("a").affinity_with.empty());
  EXPECT_TRUE(fileState().vms.at("a").anti_affinity_with.empty());
}

TARVO_BOTH_TRANSPORTS(VMActionTest);
TARVO_BOTH_TRANSPORTS(StartAllTest);
TARVO_BOTH_TRANSPORTS(DependenciesTest);
TARVO_BOTH_TRANSPORTS(AffinityTest);

}  // namespace
}  // namespace tarvo::guard

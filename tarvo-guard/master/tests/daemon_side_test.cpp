// The heartbeat handler and the scheduler loop over a real context in a temporary
// shared-storage directory, with a fake boot-agent client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/routes.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/textfmt.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/election.hpp"
#include "tarvo-guard/core/testing/fake_peers.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/maintenance_api.hpp"
#include "tarvo-guard/master/routes.hpp"
#include "tarvo-guard/master/scheduler.hpp"
#include "tarvo-guard/master/tests/fake_env.hpp"

namespace tarvo::guard {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using guard::testing::FakePeers;

class DaemonSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<GuardContext>(dir_.layout);
    ctx_->config = schedtest::defaultConfig();
    ctx_->clock = &clock_;
    ctx_->peers = &peers_;
    ctx_->store.holdTerm(1);  // master, its state taken over
    ctx_->store.adoptTerm(1);
  }

  http::Response post(const std::string& body, const std::string& method = "POST") {
    http::Request req;
    req.method = method;
    req.path = req.target = "/api/v1/heartbeat";
    req.body = body;
    http::Response res;
    tarvo::testing::routed(masterRoutes(), handleHeartbeat, *ctx_)(req, res);
    return res;
  }

  ClusterState onDisk() {
    ClusterState st;
    auto text = readFile(ctx_->layout.stateFile());
    if (text) ignoreResult(json::fromJson(*text, st), "the test compares what could be read");
    return st;
  }

  tarvo::testing::TempLayout dir_{"tarvo-master"};
  FakeClock clock_{schedtest::kNow};
  FakePeers peers_;
  tarvo::testing::LogCapture logs_;
  std::unique_ptr<GuardContext> ctx_;
};

const char* kBeat =
    R"({"host_id":"h1","host_ip":"10.0.0.1","timestamp":1700000000,"power_state":"boost",)"
    R"("resources":{"cpu_usage_percent":3,"ram_total_mb":1000,"ram_used_mb":500},)"
    R"("vms":[{"uuid":"u1","name":"web","state":1,"has_snapshots":false}]})";

TEST_F(DaemonSide, HeartbeatAnswers) {
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", kBeat, 405, "Method Not Allowed\n"},
      {"POST", "", 400, "Bad Request\n"},
      {"POST", "{not json", 400, "Bad Request\n"},
      {"POST", R"({"host_id":"h1","timestamp":"yesterday"})", 400, "Bad Request\n"},
      {"POST", kBeat, 200, R"({"status": "ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    http::Response res = post(c.body, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    if (c.status == 200) {
      EXPECT_EQ(res.body.size(), 16u);
      EXPECT_EQ(res.header("Content-Type"), "");
    }
  }
  ClusterState st = onDisk();
  ASSERT_EQ(st.nodes.count("h1"), 1u);
  EXPECT_EQ(st.nodes["h1"].resources.ram_used_mb, 500);
  EXPECT_EQ(st.vms["u1"].host_id, "h1");
  EXPECT_EQ(ctx_->store.state, st);
}

// host_ip goes into the agents' URLs and qemu+ssh:// URIs: one that could add a path,
// a query, user info or an option is never stored. The heartbeat itself still counts,
// so a misconfigured host is not taken for dead while it runs its VMs.
TEST_F(DaemonSide, HeartbeatWithABadAddressKeepsTheHostAliveWithoutTheAddress) {
  const struct {
    std::string inJson, ip;
  } bad[] = {{"10.0.0.1/x", "10.0.0.1/x"},
             {"10.0.0.1?socket=/tmp/s", "10.0.0.1?socket=/tmp/s"},
             {"root@10.0.0.1", "root@10.0.0.1"},
             {"-oProxyCommand=x", "-oProxyCommand=x"},
             {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
             {"[::1]", "[::1]"},
             {"10.0.0.1\\n", "10.0.0.1\n"}};
  int64_t stamp = 1700000000;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.inJson);
    std::string beat = kBeat;
    beat.replace(beat.find("10.0.0.1"), 8, c.inJson);
    beat.replace(beat.find("1700000000"), 10, std::to_string(++stamp));
    ASSERT_EQ(post(beat).status, 200);
    EXPECT_EQ(ctx_->store.state.nodes["h1"].host_ip, "");
    EXPECT_EQ(ctx_->store.state.nodes["h1"].last_heartbeat, stamp);
  }
  EXPECT_THAT(logs_.lines(), ::testing::Contains("[MASTER-WARNING] Heartbeat from node \"h1\": invalid host_ip "
                                                 "\"10.0.0.1/x\": a host name or IP address is expected; its "
                                                 "address is not stored"));
  EXPECT_EQ(readFile(ctx_->layout.stateFile()).valueOr("").find("10.0.0.1/x"), std::string::npos);

  // Names and addresses of both families are taken, and so is no address at all (a host
  // without a configured one is still alive).
  for (std::string ip : {"10.0.0.1", "fd00::1", "node-2.example", ""}) {
    std::string beat = kBeat;
    beat.replace(beat.find("10.0.0.1"), 8, ip);
    beat.replace(beat.find("1700000000"), 10, std::to_string(++stamp));
    EXPECT_EQ(post(beat).status, 200) << ip;
    EXPECT_EQ(ctx_->store.state.nodes["h1"].host_ip, ip);
  }
}

TEST_F(DaemonSide, LateHeartbeatIsRefusedAndNotWritten) {
  ASSERT_EQ(post(kBeat).status, 200);
  const std::string written = readFile(ctx_->layout.stateFile()).valueOr("");
  std::string late = kBeat;
  late.replace(late.find("1700000000"), 10, "1699999990");
  http::Response res = post(late);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "heartbeat older than the last one recorded for this host\n");
  EXPECT_EQ(readFile(ctx_->layout.stateFile()).valueOr(""), written);
  EXPECT_EQ(ctx_->store.state.nodes["h1"].last_heartbeat, 1700000000);
}

// The term ends while a heartbeat, a control request and a scheduler pass wait on
// stateMutex: none of them writes afterwards; the requests are answered with an error.
TEST_F(DaemonSide, NothingWaitingOnTheLockWritesOnceTheTermEnded) {
  ctx_->store.holdTerm(0);  // the election decides, not the fixture
  ctx_->store.adoptTerm(0);
  GuardHooks hooks;  // no scheduler task, no REST server: the test plays both
  MasterServices services(*ctx_, hooks);
  services.start();
  ctx_->isMaster = true;
  for (int i = 0; i < 1000 && !fs::exists(ctx_->layout.stateFile()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string takenOver = readFile(ctx_->layout.stateFile()).valueOr("");
  ASSERT_NE(takenOver, "");

  std::unique_lock hold(ctx_->store.mu);
  // Work for the pass: a running VM on a dead host, a live host to take it.
  ctx_->store.state.nodes["a"] = schedtest::host("10.0.0.1", 10, "boost", 0);
  ctx_->store.state.nodes["b"] = schedtest::host("10.0.0.2", 10, "boost", schedtest::kNow);
  ctx_->store.state.vms["u1"] = schedtest::running("web", "a");

  std::atomic<int> waiting{0};
  http::Response beat, control;
  bool passRan = true;
  SchedulerMemory mem;
  schedtest::FakeEnv env;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    ++waiting;
    beat = post(kBeat);
  });
  threads.emplace_back([&] {
    http::Request req;
    req.method = "POST";
    req.body = R"({"mode": "green"})";
    ++waiting;
    handleSetMode(*ctx_, req, control);
  });
  threads.emplace_back([&] {
    ++waiting;
    passRan = schedulerTick(*ctx_, mem, env);
  });
  while (waiting < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the lock's wait

  services.stop();  // the election's loss of the role
  ctx_->isMaster = false;
  hold.unlock();
  for (auto& t : threads) t.join();

  EXPECT_EQ(readFile(ctx_->layout.stateFile()).valueOr(""), takenOver);
  EXPECT_FALSE(fs::exists(ctx_->layout.stateTmpFile()));
  EXPECT_EQ(beat.status, 503);
  EXPECT_EQ(beat.body, std::string(kRoleLost) + "\n");
  EXPECT_EQ(control.status, 503);
  EXPECT_FALSE(passRan);
  EXPECT_THAT(env.events, IsEmpty());  // no wake-up, no power command either
}

TEST_F(DaemonSide, HeartbeatWriteFailureKeepsTheMergeInMemory) {
  fs::remove_all(ctx_->layout.vmstore);
  http::Response res = post(kBeat);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_EQ(ctx_->store.state.nodes.count("h1"), 1u);
  // The lock was released on the error path.
  EXPECT_TRUE(ctx_->store.mu.try_lock());
  ctx_->store.mu.unlock();
}

TEST_F(DaemonSide, DefinitionFileTest) {
  DaemonSchedulerEnv env(*ctx_);
  std::ofstream(ctx_->layout.vmXmlFile("present")) << "<domain/>";
  EXPECT_FALSE(env.xmlMissing("present"));
  EXPECT_TRUE(env.xmlMissing("absent"));
  // Any error other than a reported absence counts as present.
  fs::remove_all(ctx_->layout.vmsXmlDir());
  std::ofstream(ctx_->layout.vmsXmlDir()) << "not a directory";
  EXPECT_FALSE(env.xmlMissing("absent"));
}

TEST_F(DaemonSide, WakeUpGoesThroughTheBootAgent) {
  DaemonSchedulerEnv env(*ctx_);
  env.wakeUpAndWait("10.0.0.7");
  EXPECT_THAT(peers_.bootLines(), ElementsAre("10.0.0.7/power/boost"));
}

// A pass per interval while, and only while, the host is master; state written only
// when a pass changed something; scores refreshed under the lock.
TEST_F(DaemonSide, LoopRunsPassesOnlyAsMaster) {
  ClusterState& st = ctx_->store.state;
  st.nodes["a"] = schedtest::host("10.0.0.1", 10, "boost", 0);  // dead
  st.nodes["b"] = schedtest::host("10.0.0.2", 10, "boost", schedtest::kNow + 1000);
  st.vms["u1"] = schedtest::running("web", "a");
  std::ofstream(ctx_->layout.scoreFile("b")) << R"({"host_id":"b","score":77})";

  SchedulerMemory mem;
  schedtest::FakeEnv env;
  int rounds = 0;
  auto threeRounds = [&] { return rounds++ < 3; };

  runSchedulerLoop(*ctx_, mem, env, threeRounds);
  EXPECT_EQ(clock_.unixNow(), schedtest::kNow + 30);  // one interval per round
  EXPECT_EQ(st.vms["u1"].pending_action, "");
  EXPECT_EQ(st.nodes["b"].score, 0);
  EXPECT_FALSE(fs::exists(ctx_->layout.stateFile()));

  ctx_->isMaster = true;
  rounds = 0;
  runSchedulerLoop(*ctx_, mem, env, threeRounds);
  EXPECT_EQ(st.nodes["b"].score, 77);
  EXPECT_EQ(st.vms["u1"].pending_action, "START");
  EXPECT_EQ(st.vms["u1"].target_host_id, "b");
  EXPECT_EQ(onDisk().vms["u1"].target_host_id, "b");
  EXPECT_THAT(env.logs(), ElementsAre("[DRS] Failover: Reassigning VM 'web' to node 'b'"));
}

}  // namespace
}  // namespace tarvo::guard

namespace tarvo::guard {
namespace {

// When the next host turns dead for the failover test: its silence passing the
// threshold, or a new term's grace for it ending.
TEST(DeadCrossing, NextSecondAHostTurnsDead) {
  using schedtest::host;
  using schedtest::kNow;
  const GuardConfig cfg = schedtest::defaultConfig();  // threshold 45
  MasterTerm fresh{kNow - 5, "m", false};
  MasterTerm old{};
  struct Case {
    const char* what;
    int64_t lastA;
    bool aInMaintenance;
    bool clusterMaintenance;
    MasterTerm term;
    std::string previousMaster;
    std::optional<int64_t> want;
  } cases[] = {
      {"silent for 40 s", kNow - 40, false, false, old, "", kNow + 6},
      {"just reported", kNow, false, false, old, "", kNow + 46},
      {"already dead", kNow - 100, false, false, old, "", std::nullopt},
      {"in maintenance", kNow - 40, true, false, old, "", std::nullopt},
      {"cluster maintenance", kNow - 40, false, true, old, "", std::nullopt},
      {"within a new term's grace", kNow - 44, false, false, fresh, "", kNow + 41},
      {"silent before the term, its grace ends", kNow - 100, false, false, fresh, "", kNow + 41},
      {"the replaced master has no grace", kNow - 44, false, false, fresh, "a", kNow + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.nodes["a"] = host("10.0.0.1", 50, "boost", c.lastA);
    st.nodes["a"].maintenance_mode = c.aInMaintenance;
    st.nodes["b"] = host("10.0.0.2", 50, "boost", kNow + 1000);
    st.nodes["b"].maintenance_mode = true;  // never counts
    st.cluster_maintenance_mode = c.clusterMaintenance;
    MasterTerm term = c.term;
    if (!c.previousMaster.empty()) term.previousMaster = c.previousMaster;
    EXPECT_EQ(nextDeadCrossing(st, cfg, term, kNow), c.want);
  }
}

// Logs with the loop's clock at the time.
class TimedEnv : public schedtest::FakeEnv {
 public:
  explicit TimedEnv(Clock& c) : clock_(c) {}
  void log(const std::string& line) override {
    FakeEnv::log(line);
    at.push_back(clock_.unixNow());
  }
  std::vector<int64_t> at;

 private:
  Clock& clock_;
};

// The loop wakes when a host crosses the threshold and fails its VMs over at once; the
// rest of the pass (here the consistency check) waits for the regular interval.
TEST_F(DaemonSide, LoopFailsOverAtTheCrossing) {
  ClusterState& st = ctx_->store.state;
  st.nodes["a"] = schedtest::host("10.0.0.1", 10, "boost", schedtest::kNow - 40);  // dead at +6
  st.nodes["b"] = schedtest::host("10.0.0.2", 20, "boost", schedtest::kNow + 1000);
  st.vms["u1"] = schedtest::running("web", "a");
  st.vms["u2"] = schedtest::running("db", "b");
  st.vms["u2"].target_host_id = "b";  // inconsistent: no action
  ctx_->isMaster = true;

  SchedulerMemory mem;
  TimedEnv env(clock_);
  int rounds = 0;
  runSchedulerLoop(*ctx_, mem, env, [&] { return rounds++ < 1; });
  EXPECT_THAT(env.logs(), ElementsAre("[DRS] Failover: Reassigning VM 'web' to node 'b'",
                                      "[DRS-GUARD] Inconsistent state detected for VM db. Target reset."));
  EXPECT_THAT(env.at, ElementsAre(schedtest::kNow + 6, schedtest::kNow + 10));
  EXPECT_EQ(onDisk().vms["u1"].target_host_id, "b");
  EXPECT_EQ(clock_.unixNow(), schedtest::kNow + 10);
}

}  // namespace
}  // namespace tarvo::guard

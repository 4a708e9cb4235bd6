#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/testing/fake_hypervisor.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/core/testing/fake_peers.hpp"
#include "tarvo-guard/worker/worker.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tarvo;
using namespace tarvo::guard;
using namespace tarvo::virt;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using tarvo::guard::testing::FakePeers;
using tarvo::testing::RecordingRunner;

CommandResult exited(int code, std::string out = "") { return RecordingRunner::exited(code, std::move(out)); }
CommandResult timedOut() { return RecordingRunner::timedOut(); }

const char* kUuidA = "11111111-2222-3333-4444-555555555555";
const char* kUuidB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char* kUuidC = "99999999-8888-7777-6666-555555555555";

std::string domainXml(const std::string& name, const std::string& uuid, const std::string& extra = "") {
  return "<domain type='qemu'><name>" + name + "</name><uuid>" + uuid + "</uuid>" + extra + "</domain>";
}

// Moves the CPU counters on while the worker sleeps for its CPU sample.
class SteppingClock : public FakeClock {
 public:
  std::function<void()> onSleep;
  void sleepSeconds(double s) override {
    if (onSleep) onSleep();
    FakeClock::sleepSeconds(s);
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    Layout l;
    l.vmstore = dir.path("vmstore");
    l.procStat = dir.path("stat");
    l.procMeminfo = dir.path("meminfo");
    l.cpuSysfs = dir.path("cpu");
    l.libvirtSocket = dir.path("libvirt-sock");
    EXPECT_EQ(makeDirs(l.vmsXmlDir()).error(), "");
    EXPECT_EQ(makeDirs(l.scoresDir()).error(), "");
    EXPECT_EQ(writeFile(l.procStat, "cpu  100 0 100 800 0 0 0 0 0 0\n").error(), "");
    // 4096 MiB total, 2048 MiB used.
    EXPECT_EQ(writeFile(l.procMeminfo, "MemTotal: 4194304 kB\nMemFree: 1048576 kB\nBuffers: 0 kB\nCached: 1048576 kB\n").error(), "");
    clock.onSleep = [p = l.procStat] { EXPECT_EQ(writeFile(p, "cpu  150 0 150 900 0 0 0 0 0 0\n").error(), ""); };
    ctx = std::make_unique<GuardContext>(l);
    ctx->nodeName = "node1";
    ctx->config.management_ip = "10.0.0.1";
    ctx->config.migration_command_timeout_seconds = 5;
    ctx->clock = &clock;
    ctx->runner = &runner;
    ctx->peers = &peers;
    peers.apiAnswer = HttpAnswer{200, "OK"};
    worker = std::make_unique<Worker>(*ctx, hv);
  }

  void writeState(const ClusterState& s) { EXPECT_EQ(writeFile(ctx->layout.stateFile(), json::toJson(s, true)).error(), ""); }
  ClusterState baseState() {
    ClusterState s;
    s.master_node = "node1";
    s.master_ip = "10.0.0.1";
    s.nodes["node1"].host_ip = "10.0.0.1";
    s.nodes["node2"].host_ip = "10.0.0.2";
    return s;
  }
  static VMRecord vm(const std::string& name, const std::string& host, const std::string& action,
                     const std::string& target = "") {
    VMRecord r;
    r.name = name;
    r.host_id = host;
    r.pending_action = action;
    r.target_host_id = target;
    return r;
  }
  int countLogs(const std::string& needle) const { return static_cast<int>(logs.occurrences(needle)); }
  std::string xmlFile(const std::string& name) { return readFile(ctx->layout.vmXmlFile(name)).valueOr("<none>"); }

  tarvo::testing::TempDir dir{"tarvo-worker"};
  SteppingClock clock;
  RecordingRunner runner;
  FakePeers peers;
  FakeHypervisor hv;
  tarvo::testing::LogCapture logs;
  std::unique_ptr<GuardContext> ctx;
  std::unique_ptr<Worker> worker;
};

}  // namespace

// ---------------------------------------------------------------- decisions

TEST(WorkerRules, FirstMatchingTaskPerRecord) {
  struct Case {
    const char* name;
    VMRecord vm;
    TaskKind want;
  } cases[] = {
      {"start by target, other owner", {.host_id = "node2", .target_host_id = "node1", .pending_action = "START"},
       TaskKind::Start},
      {"start aimed elsewhere", {.host_id = "node1", .target_host_id = "node2", .pending_action = "START"},
       TaskKind::None},
      {"start without target", {.host_id = "node1", .pending_action = "START"}, TaskKind::None},
      {"stop by owner", {.host_id = "node1", .pending_action = "STOP"}, TaskKind::Stop},
      {"stop by target only", {.host_id = "node2", .target_host_id = "node1", .pending_action = "STOP"},
       TaskKind::None},
      {"destroy by owner", {.host_id = "node1", .pending_action = "DESTROY"}, TaskKind::Destroy},
      {"migrate by owner", {.host_id = "node1", .target_host_id = "node2", .pending_action = "MIGRATE"},
       TaskKind::Migrate},
      {"migrate empty target", {.host_id = "node1", .pending_action = "MIGRATE"}, TaskKind::None},
      {"migrate of another owner", {.host_id = "node2", .target_host_id = "node1", .pending_action = "MIGRATE"},
       TaskKind::None},
      {"pending deps", {.host_id = "node1", .target_host_id = "node1", .pending_action = "START_PENDING_DEPS"},
       TaskKind::None},
      {"no action", {.host_id = "node1"}, TaskKind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(taskFor(c.vm, "node1"), c.want) << c.name;
}

TEST(WorkerRules, GhostSweepDecision) {
  VMRecord elsewhere{.host_id = "node2"};
  VMRecord mine{.host_id = "node1"};
  VMRecord arriving{.host_id = "node2", .target_host_id = "node1"};
  VMRecord leaving{.host_id = "node2", .target_host_id = "node3"};
  struct Case {
    const char* name;
    int state;
    const VMRecord* rec;
    GhostAction want;
  } cases[] = {
      {"running foreign", 1, &elsewhere, GhostAction::KillAndUndefine},
      {"shut-off foreign", 5, &elsewhere, GhostAction::Undefine},
      {"foreign heading to a third host", 5, &leaving, GhostAction::Undefine},
      {"paused foreign", 3, &elsewhere, GhostAction::Leave},
      {"unknown", 1, nullptr, GhostAction::Leave},
      {"arriving", 1, &arriving, GhostAction::Leave},
      {"own", 1, &mine, GhostAction::Leave},
  };
  for (const auto& c : cases) EXPECT_EQ(ghostActionFor(c.state, c.rec, "node1"), c.want) << c.name;
}

TEST(WorkerRules, DefinitionSyncAndScore) {
  EXPECT_TRUE(definitionNeedsWrite(std::nullopt, 5, "x"));
  EXPECT_TRUE(definitionNeedsWrite(std::nullopt, 1, "x"));
  EXPECT_FALSE(definitionNeedsWrite(std::string("old"), 5, "x"));
  EXPECT_TRUE(definitionNeedsWrite(std::string("old"), 1, "x"));
  EXPECT_FALSE(definitionNeedsWrite(std::string("x"), 1, "x"));

  EXPECT_DOUBLE_EQ(*hostScore(4096, 2048, false), 50);
  EXPECT_DOUBLE_EQ(*hostScore(4096, 2048, true), 90);
  EXPECT_FALSE(hostScore(0, 0, false));
}

TEST(WorkerRules, FailureThrottle) {
  HeartbeatFailures f;
  EXPECT_FALSE(f.succeed());  // nothing to recover from
  EXPECT_TRUE(f.fail("a", 1000));
  EXPECT_FALSE(f.fail("a", 1005));
  EXPECT_FALSE(f.fail("a", 1060));  // 60 seconds is not more than 60
  EXPECT_TRUE(f.fail("a", 1061));
  EXPECT_TRUE(f.fail("b", 1062));  // a new message at once
  EXPECT_TRUE(f.fail("a", 1063));
  EXPECT_TRUE(f.failing());
  EXPECT_EQ(*f.succeed(), "[WORKER] Heartbeat verso il master ripristinato con successo.");
  EXPECT_FALSE(f.succeed());
  EXPECT_TRUE(f.fail("a", 1064));  // the error was forgotten on recovery
}

TEST(WorkerRules, FailuresDifferingOnlyInChangingFiguresAreOne) {
  const std::string url = "richiesta HTTP verso il master 10.0.0.1 fallita: POST \"http://10.0.0.1:8080/api/v1/heartbeat\": ";
  struct Case {
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {"Operation timed out after 5001 milliseconds with 0 bytes received",
       "Operation timed out after 5003 milliseconds with 12 bytes received", true},
      {"Operation timed out after 5000 milliseconds with 0 out of 16 bytes received",
       "Operation timed out after 5002 milliseconds with 3 out of 16 bytes received", true},
      {"Failed to connect to 10.0.0.1 port 8080 after 3001 ms: Couldn't connect to server",
       "Failed to connect to 10.0.0.1 port 8080 after 0 ms: Couldn't connect to server", true},
      {"Connection timed out after 5001 milliseconds", "Connection timed out after 4999 milliseconds", true},
      // What names the peer or the answer is kept.
      {"Failed to connect to 10.0.0.1 port 8080 after 3 ms: Couldn't connect to server",
       "Failed to connect to 10.0.0.2 port 8080 after 3 ms: Couldn't connect to server", false},
      {"Connection timed out after 5001 milliseconds", "Failed to connect to 10.0.0.1 port 8080 after 3 ms: "
                                                       "Couldn't connect to server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    EXPECT_EQ(failureShape(url + c.first) == failureShape(url + c.second), c.same);
    HeartbeatFailures f;
    EXPECT_TRUE(f.fail(url + c.first, 1000));
    auto line = f.fail(url + c.second, 1005);
    EXPECT_EQ(!line.has_value(), c.same);
  }
  EXPECT_EQ(failureShape("il master 10.0.0.1 ha risposto 500 (atteso 200): db locked"),
            "il master 10.0.0.1 ha risposto 500 (atteso 200): db locked");
  // The line logged is the message as it came, figures and all.
  HeartbeatFailures f;
  EXPECT_EQ(*f.fail("Connection timed out after 5001 milliseconds", 1000),
            "[WORKER-WARNING] Heartbeat verso il master non inviato: Connection timed out after 5001 milliseconds");
}

TEST(WorkerRules, FailureShapeReplacesOnlyFiguresBeforeAUnit) {
  const std::string digits(100000, '7'), blanks(100000, ' ');
  const std::pair<std::string, std::string> cases[] = {
      {"after 5001 ms: refused", "after # ms: refused"},
      {"0 out of 16 bytes", "# out of # bytes"},
      {"x12 milliseconds", "x# milliseconds"},
      {"after 5 msec, 5 ms_x, 5  ms, 5 out off, 5 bytes2", "after 5 msec, 5 ms_x, 5  ms, 5 out off, 5 bytes2"},
      {"1.5 ms", "1.# ms"},
      {"", ""},
      // Output from outside may be long; the whole of it is scanned.
      {digits + " ms", "# ms"},
      {digits + "x", digits + "x"},
      {blanks + "3 bytes" + blanks, blanks + "# bytes" + blanks},
  };
  for (const auto& [in, shape] : cases) {
    SCOPED_TRACE(in.substr(0, 60));
    EXPECT_EQ(failureShape(in), shape);
  }
}

TEST(WorkerRules, MigrationReasons) {
  EXPECT_EQ(migrationFailureReason(exited(1, "  error: boom\n")), "exit status 1 - output: error: boom");
  std::string longOut = std::string(1500, 'a') + std::string(500, 'z');
  EXPECT_EQ(migrationFailureReason(exited(3, longOut)), "exit status 3 - output: ..." + std::string(500, 'z'));
  std::string exact(500, 'q');
  EXPECT_EQ(migrationFailureReason(exited(2, exact)), "exit status 2 - output: " + exact);
  CommandResult missing;
  missing.error = "exec: \"virsh\": executable file not found in $PATH";
  EXPECT_EQ(migrationFailureReason(missing), "exec: \"virsh\": executable file not found in $PATH - output: ");
}

// ---------------------------------------------------------------- heartbeat

TEST_F(WorkerTest, HeartbeatBodyAndScoreFile) {
  hv.domains = {{"web", kUuidA, 1, 0, domainXml("web", kUuidA)},
                {"db", kUuidB, 5, 2, domainXml("db", kUuidB)},
                {"broken", kUuidC, 1, 0, domainXml("broken", kUuidC)}};
  hv.failures["state broken"] = "internal error";
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("broken"), "kept").error(), "");
  {
    std::lock_guard lk(ctx->store.mu);
    ctx->store.state.vms[kUuidB].name = "db";
  }
  writeState(baseState());
  worker->reportToMaster();

  ASSERT_EQ(peers.apiPosts().size(), 1u);
  EXPECT_EQ(peers.apiPosts()[0].host, "10.0.0.1");
  EXPECT_EQ(peers.apiPosts()[0].path, "/api/v1/heartbeat");
  EXPECT_EQ(peers.apiPosts()[0].body,
            "{\"host_id\":\"node1\",\"host_ip\":\"10.0.0.1\",\"timestamp\":1700000001,\"power_state\":\"boost\","
            "\"resources\":{\"cpu_usage_percent\":50,\"ram_total_mb\":4096,\"ram_used_mb\":2048},"
            "\"vms\":[{\"uuid\":\"11111111-2222-3333-4444-555555555555\",\"name\":\"web\",\"state\":1,"
            "\"has_snapshots\":false},{\"uuid\":\"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\",\"name\":\"db\","
            "\"state\":5,\"has_snapshots\":true}]}");
  EXPECT_EQ(xmlFile("broken"), "kept");
  EXPECT_TRUE(ctx->store.state.vms[kUuidB].has_snapshots);
  EXPECT_EQ(hv.openConnections, 0);

  NodeScore score;
  ASSERT_TRUE(json::fromJson(*readFile(ctx->layout.scoreFile("node1")), score).ok());
  EXPECT_EQ(score.active_vms_count, 1);
  EXPECT_TRUE(score.has_snapshots);
  EXPECT_DOUBLE_EQ(score.score, 90);
  EXPECT_EQ(score.power_state, "boost");
  EXPECT_EQ(score.host_ip, "10.0.0.1");
}

TEST_F(WorkerTest, HeartbeatWithoutDomains) {
  EXPECT_EQ(makeDirs(ctx->layout.cpuSysfs + "/cpu0/cpufreq").error(), "");
  EXPECT_EQ(writeFile(ctx->layout.cpuSysfs + "/cpu0/cpufreq/scaling_governor", "powersave\n").error(), "");
  writeState(baseState());
  worker->reportToMaster();
  ASSERT_EQ(peers.apiPosts().size(), 1u);
  EXPECT_THAT(peers.apiPosts()[0].body, HasSubstr("\"power_state\":\"eco\""));
  EXPECT_THAT(peers.apiPosts()[0].body, HasSubstr("\"vms\":null}"));
  NodeScore score;
  ASSERT_TRUE(json::fromJson(*readFile(ctx->layout.scoreFile("node1")), score).ok());
  EXPECT_EQ(score.active_vms_count, 0);
  EXPECT_DOUBLE_EQ(score.score, 50);
  // Indented with two blanks.
  EXPECT_THAT(*readFile(ctx->layout.scoreFile("node1")), HasSubstr("\n  \"host_id\": \"node1\""));
}

TEST_F(WorkerTest, DefinitionSync) {
  hv.domains = {{"fresh-off", kUuidA, 5, 0, domainXml("fresh-off", kUuidA)},
                {"old-off", kUuidB, 5, 0, domainXml("old-off", kUuidB, "<new/>")},
                {"changed-on", kUuidC, 1, 0, domainXml("changed-on", kUuidC, "<new/>")}};
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("old-off"), "old").error(), "");
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("changed-on"), "old").error(), "");
  writeState(baseState());
  worker->reportToMaster();
  EXPECT_EQ(xmlFile("fresh-off"), domainXml("fresh-off", kUuidA));
  EXPECT_EQ(xmlFile("old-off"), "old");
  EXPECT_EQ(xmlFile("changed-on"), domainXml("changed-on", kUuidC, "<new/>"));
  EXPECT_EQ(countLogs("synced to GlusterFS"), 2);
  EXPECT_EQ(countLogs("[WORKER] XML configuration for 'changed-on' synced to GlusterFS"), 1);

  logs.clear();
  worker->reportToMaster();  // nothing changed: nothing written, nothing logged
  EXPECT_EQ(countLogs("synced"), 0);

  std::filesystem::remove_all(ctx->layout.vmsXmlDir());
  worker->reportToMaster();
  EXPECT_EQ(countLogs("[WORKER-ERROR] Unable to write XML for 'changed-on': open "), 1);
  EXPECT_EQ(peers.apiPosts().size(), 3u);  // write failures do not stop the heartbeat
}

// A FIFO or a link where a definition belongs is neither waited on, nor read, nor written
// through; the heartbeat goes on.
TEST_F(WorkerTest, DefinitionSyncSkipsWhatIsNoRegularFile) {
  const std::string outside = ctx->layout.vmstore + "/outside.xml";
  EXPECT_EQ(writeFile(outside, "keep").error(), "");
  ASSERT_EQ(mkfifo(ctx->layout.vmXmlFile("piped").c_str(), 0600), 0);
  std::filesystem::create_symlink(outside, ctx->layout.vmXmlFile("linked"));
  hv.domains = {{"piped", kUuidA, 1, 0, domainXml("piped", kUuidA)},
                {"linked", kUuidB, 1, 0, domainXml("linked", kUuidB)}};
  writeState(baseState());
  worker->reportToMaster();
  EXPECT_EQ(countLogs("[WORKER-ERROR] Unable to write XML for 'piped': open " + ctx->layout.vmXmlFile("piped") +
                      ": not a regular file"),
            1);
  EXPECT_EQ(countLogs("[WORKER-ERROR] Unable to write XML for 'linked': open " +
                      ctx->layout.vmXmlFile("linked") + ": a symbolic link"),
            1);
  EXPECT_EQ(readFile(outside).valueOr(""), "keep");
  EXPECT_EQ(peers.apiPosts().size(), 1u);

  ClusterState s = baseState();
  s.vms[kUuidA] = vm("piped", "node2", "START", "node1");
  writeState(s);
  hv.domains.clear();
  worker->fetchAndExecuteTasks();
  EXPECT_EQ(countLogs("[WORKER-ERROR] Cannot start piped. Missing XML file: open " +
                      ctx->layout.vmXmlFile("piped") + ": not a regular file"),
            1);
}

TEST_F(WorkerTest, HeartbeatFailuresAreThrottledAndRecovered) {
  ClusterState s = baseState();
  s.master_ip = "";
  writeState(s);
  const std::string noMaster = "[WORKER-WARNING] Heartbeat verso il master non inviato: " +
                               ctx->layout.stateFile() + " non indica ancora un master (master_ip vuoto)";
  for (int i = 0; i < 12; ++i) {  // a minute of cycles (a pause and the cycle's own work)
    worker->reportToMaster();
    clock.advance(6);
  }
  EXPECT_EQ(countLogs(noMaster), 2);
  EXPECT_TRUE(readFile(ctx->layout.scoreFile("node1")).ok());  // still written

  writeState(baseState());
  peers.apiAnswer = HttpAnswer{500, "  db locked \n"};
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: il master 10.0.0.1 ha risposto 500 (atteso 200): db locked\n"), 1);

  peers.apiAnswer = Error{Code::kUnavailable, "connection refused"};
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: richiesta HTTP verso il master 10.0.0.1 fallita: connection refused"), 1);

  hv.failures["connect-socket"] = "dial unix: no such file";
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: impossibile connettersi a libvirt (" + ctx->layout.libvirtSocket +
                      "): dial unix: no such file"),
            1);
  hv.failures.clear();
  hv.failures["connect"] = "refused";
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: connessione a libvirt fallita: refused"), 1);
  hv.failures.clear();
  hv.failures["list"] = "rpc error";
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: impossibile enumerare i domini libvirt: rpc error"), 1);
  hv.failures.clear();

  EXPECT_EQ(writeFile(ctx->layout.stateFile(), "{not json").error(), "");
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: impossibile interpretare " + ctx->layout.stateFile() + ": "), 1);
  std::filesystem::remove(ctx->layout.stateFile());
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: impossibile leggere " + ctx->layout.stateFile() + ": open "), 1);

  writeState(baseState());
  peers.apiAnswer = HttpAnswer{200, ""};
  worker->reportToMaster();
  worker->reportToMaster();
  EXPECT_EQ(countLogs("ripristinato con successo"), 1);
  EXPECT_FALSE(worker->heartbeatFailing());
  EXPECT_EQ(hv.openConnections, 0);
}

// A FIFO as the state file would hold the cycle for good: the heartbeat is skipped with
// the reason, and the task pass does nothing, at once.
TEST_F(WorkerTest, StateFileThatIsAFifoIsRefused) {
  ASSERT_EQ(mkfifo(ctx->layout.stateFile().c_str(), 0666), 0);
  worker->reportToMaster();
  EXPECT_EQ(countLogs("non inviato: impossibile leggere " + ctx->layout.stateFile() + ": open " +
                      ctx->layout.stateFile() + ": not a regular file (a FIFO)"),
            1);
  worker->fetchAndExecuteTasks();
  EXPECT_TRUE(peers.apiPosts().empty());
}

TEST_F(WorkerTest, ScoreFileReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = dir.path("victim");
  EXPECT_EQ(writeFile(victim, "keep").error(), "");
  std::filesystem::create_symlink(victim, ctx->layout.scoreFile("node1"));
  writeState(baseState());
  worker->reportToMaster();
  EXPECT_EQ(readFile(victim).valueOr(""), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(ctx->layout.scoreFile("node1")));
  EXPECT_THAT(readFile(ctx->layout.scoreFile("node1")).valueOr(""), HasSubstr("\"host_id\": \"node1\""));
}

// ---------------------------------------------------------------- tasks

TEST_F(WorkerTest, TaskPass) {
  hv.domains = {{"running", kUuidB, 1, 0, domainXml("running", kUuidB)},
                {"off", kUuidC, 5, 0, domainXml("off", kUuidC)}};
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("newvm"), domainXml("newvm", kUuidA)).error(), "");
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("off"), domainXml("off", kUuidC)).error(), "");
  ClusterState s = baseState();
  s.vms[kUuidA] = vm("newvm", "node2", "START", "node1");
  s.vms[kUuidB] = vm("running", "node1", "STOP");
  s.vms[kUuidC] = vm("off", "node1", "DESTROY");
  s.vms["dddddddd-0000-0000-0000-000000000000"] = vm("elsewhere", "node1", "START", "node2");
  s.vms["eeeeeeee-0000-0000-0000-000000000000"] = vm("nomig", "node1", "MIGRATE");
  writeState(s);
  worker->fetchAndExecuteTasks();

  EXPECT_EQ(hv.find("newvm")->state, 1);
  EXPECT_EQ(hv.find("running")->state, 5);
  EXPECT_EQ(hv.find("off"), nullptr);
  EXPECT_EQ(xmlFile("off"), "<none>");
  EXPECT_EQ(xmlFile("newvm"), domainXml("newvm", kUuidA));
  EXPECT_FALSE(hv.called("lookup elsewhere"));
  EXPECT_FALSE(hv.called("define elsewhere"));
  EXPECT_EQ(runner.lines(), std::vector<std::string>{"virsh undefine off --nvram"});
  for (const char* line : {
           "[WORKER] Received TASK: Starting VM 'newvm'",
           "[WORKER-SUCCESS] VM newvm started successfully.",
           "[WORKER] Received TASK: Stopping VM 'running'",
           "[WORKER-SUCCESS] VM running stopped correctly.",
           "[WORKER] Received TASK: Destroying VM 'off'",
           "[WORKER-ERROR] Error during forced shutdown of off: Requested operation is not valid: domain is not running",
           "[WORKER-SUCCESS] VM 'off' destroyed and permanently removed from storage.",
       })
    EXPECT_EQ(countLogs(line), 1) << line;
  EXPECT_EQ(countLogs("Received TASK"), 3);
  EXPECT_EQ(hv.openConnections, 0);

  // The same state again: the start now fails, the stop finds the VM off, and the
  // destroy finds nothing left.
  logs.clear();
  worker->fetchAndExecuteTasks();
  EXPECT_EQ(countLogs("[WORKER-ERROR] Startup failed for newvm (Disk locked by another node?): "), 1);
  EXPECT_EQ(countLogs("[WORKER-ERROR] Cannot find VM off for shutdown: "), 1);
  EXPECT_EQ(countLogs("[WORKER-SUCCESS] VM 'off' destroyed"), 1);
}

TEST_F(WorkerTest, StartFailures) {
  ClusterState s = baseState();
  s.vms[kUuidA] = vm("nofile", "node2", "START", "node1");
  s.vms[kUuidB] = vm("../../escape", "node2", "START", "node1");
  s.vms[kUuidC] = vm("bad", "node2", "START", "node1");
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("bad"), domainXml("bad", kUuidC)).error(), "");
  hv.failures["define bad"] = "XML error";
  EXPECT_EQ(writeFile((std::filesystem::path(ctx->layout.vmstore) / "escape.xml").string(), domainXml("x", kUuidB)).error(), "");
  writeState(s);
  worker->fetchAndExecuteTasks();
  EXPECT_EQ(countLogs("[WORKER-ERROR] Cannot start nofile. Missing XML file: open "), 1);
  EXPECT_EQ(countLogs("[WORKER-ERROR] Cannot start ../../escape. Missing XML file: invalid VM name"), 1);
  EXPECT_EQ(countLogs("[WORKER-ERROR] Cannot define VM bad: XML error"), 1);
  EXPECT_TRUE(hv.domains.empty());
}

// A failed-over VM whose disk a cut-off host still has open: QEMU refuses the image lock.
// The start is logged as a failed start and tried again next cycle; the copy left defined
// here is reported shut off, which confirms nothing, and the ghost sweep keeps it.
TEST_F(WorkerTest, StartRefusedByAnImageLockIsRetriedEachCycle) {
  const std::string refusal =
      "internal error: process exited while connecting to monitor: qemu-system-x86_64: -blockdev "
      "{\"driver\":\"qcow2\",\"file\":\"libvirt-1-storage\"}: Failed to get \"write\" lock";
  EXPECT_EQ(writeFile(ctx->layout.vmXmlFile("web"), domainXml("web", kUuidA)).error(), "");
  hv.failures["create web"] = refusal;
  ClusterState s = baseState();
  s.vms[kUuidA] = vm("web", "node2", "START", "node1");
  s.vms[kUuidA].state = kStateRunning;
  writeState(s);

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    logs.clear();
    worker->fetchAndExecuteTasks();
    EXPECT_EQ(countLogs("[WORKER-ERROR] Startup failed for web (Disk locked by another node?): " + refusal + "\n"), 1);
    EXPECT_EQ(countLogs("started successfully"), 0);
    EXPECT_EQ(countLogs("SPLIT-BRAIN"), 0);
    EXPECT_EQ(countLogs("Removing local ghost"), 0);
    ASSERT_NE(hv.find("web"), nullptr);
    EXPECT_EQ(hv.find("web")->state, kStateShutOff);
    EXPECT_EQ(std::count(hv.calls.begin(), hv.calls.end(), "create web"), cycle);
  }

  worker->reportToMaster();
  ASSERT_EQ(peers.apiPosts().size(), 1u);
  EXPECT_THAT(peers.apiPosts()[0].body, HasSubstr("\"name\":\"web\",\"state\":5,"));

  // Once the other copy is gone, the next cycle starts it.
  hv.failures.erase("create web");
  logs.clear();
  worker->fetchAndExecuteTasks();
  EXPECT_EQ(countLogs("[WORKER-SUCCESS] VM web started successfully."), 1);
  EXPECT_EQ(hv.find("web")->state, kStateRunning);
}

TEST_F(WorkerTest, GhostSweep) {
  hv.domains = {{"splitbrain", kUuidA, 1, 0, ""},
                {"leftover", kUuidB, 5, 0, ""},
                {"paused", kUuidC, 3, 0, ""},
                {"arriving", "dddddddd-0000-0000-0000-000000000000", 1, 0, ""},
                {"unknown", "ffffffff-0000-0000-0000-000000000000", 1, 0, ""},
                {"stubborn", "eeeeeeee-0000-0000-0000-000000000000", 5, 0, ""}};
  hv.failures["undefine stubborn"] = "busy";
  runner.answer({"virsh", "undefine"}, exited(1, "error: busy"));
  ClusterState s = baseState();
  s.vms[kUuidA] = vm("splitbrain", "node2", "");
  s.vms[kUuidB] = vm("leftover", "node2", "");
  s.vms[kUuidC] = vm("paused", "node2", "");
  s.vms["dddddddd-0000-0000-0000-000000000000"] = vm("arriving", "node2", "MIGRATE", "node1");
  s.vms["eeeeeeee-0000-0000-0000-000000000000"] = vm("stubborn", "node2", "");
  writeState(s);
  worker->fetchAndExecuteTasks();

  EXPECT_EQ(countLogs("[WORKER-FATAL] SPLIT-BRAIN DETECTED! VM 'splitbrain' is running here but assigned to another "
                      "node. FORCING KILL!"),
            1);
  EXPECT_TRUE(hv.called("destroy splitbrain"));
  EXPECT_EQ(hv.find("splitbrain"), nullptr);
  EXPECT_EQ(hv.find("leftover"), nullptr);
  EXPECT_FALSE(hv.called("destroy leftover"));
  EXPECT_EQ(countLogs("[WORKER-CLEANUP] Removing local ghost configuration for 'leftover'..."), 1);
  for (const char* kept : {"paused", "arriving", "unknown"}) {
    ASSERT_NE(hv.find(kept), nullptr) << kept;
    EXPECT_FALSE(hv.called(std::string("destroy ") + kept)) << kept;
    EXPECT_FALSE(hv.called(std::string("undefine ") + kept)) << kept;
  }
  EXPECT_EQ(runner.lines(), std::vector<std::string>{"virsh undefine stubborn --nvram"});
  EXPECT_EQ(countLogs("[WORKER-ERROR] Unable to remove ghost stubborn: exit status 1"), 1);
}

TEST_F(WorkerTest, NothingHappensWithoutStateOrLibvirt) {
  hv.domains = {{"splitbrain", kUuidA, 1, 0, ""}};
  worker->fetchAndExecuteTasks();  // no state file
  ClusterState s = baseState();
  s.vms[kUuidA] = vm("splitbrain", "node2", "");
  writeState(s);
  hv.failures["connect"] = "refused";
  worker->fetchAndExecuteTasks();
  EXPECT_EQ(hv.find("splitbrain")->state, 1);
  EXPECT_EQ(logs.text(), "");
}

// ---------------------------------------------------------------- migration

TEST_F(WorkerTest, MigrationSuccessAndRecentWindow) {
  hv.domains = {{"web", kUuidA, 1, 0, ""}};
  ClusterState s = baseState();
  s.vms[kUuidA] = vm("web", "node1", "MIGRATE", "node2");
  s.vms[kUuidB] = vm("ghosttarget", "node1", "MIGRATE", "node9");
  writeState(s);

  worker->migrations().begin("web");  // a task of an earlier cycle still runs
  worker->fetchAndExecuteTasks();
  EXPECT_TRUE(runner.lines().empty());
  worker->migrations().end("web");

  worker->fetchAndExecuteTasks();
  worker->waitForMigrations();
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{
                "virsh migrate --live --persistent --auto-converge --compressed web qemu+ssh://root@10.0.0.2/system",
                "virsh undefine web --nvram"}));
  EXPECT_TRUE(runner.calls()[0].mergeOutput);
  EXPECT_EQ(runner.calls()[0].timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(countLogs("[WORKER] Received TASK: Migrating VM 'web' to 'node2'"), 1);
  EXPECT_EQ(countLogs("[WORKER-SUCCESS] Live Migration of web to 10.0.0.2 completed."), 1);
  EXPECT_EQ(countLogs("ghosttarget"), 0);  // target not among the nodes: silently pending
  ASSERT_EQ(peers.apiPosts().size(), 1u);
  EXPECT_EQ(peers.apiPosts()[0].path, "/api/v1/vm/migration-succeeded");
  EXPECT_EQ(peers.apiPosts()[0].body,
            "{\"uuid\":\"11111111-2222-3333-4444-555555555555\",\"name\":\"web\",\"target_host_id\":\"node2\"}");
  EXPECT_FALSE(worker->migrations().inProgress("web"));

  clock.advance(30);
  worker->fetchAndExecuteTasks();
  worker->waitForMigrations();
  EXPECT_EQ(runner.lines().size(), 2u);
  clock.advance(31);
  worker->fetchAndExecuteTasks();
  worker->waitForMigrations();
  EXPECT_EQ(runner.lines().size(), 4u);
}

TEST_F(WorkerTest, MigrationTimeout) {
  writeState(baseState());
  runner.answer({"virsh", "migrate"}, timedOut());
  runner.answer({"virsh", "domjobabort"}, exited(1, "error: no job is active on the domain\n"));
  runner.answer({"virsh", "domstate"}, exited(0, "running\n"));
  worker->migrations().begin("web");
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{
                "virsh migrate --live --persistent --auto-converge --compressed web qemu+ssh://root@10.0.0.2/system",
                "virsh domjobabort web", "virsh domstate web"}));
  EXPECT_FALSE(runner.calls()[1].timeout.has_value());
  EXPECT_EQ(countLogs("[WORKER-ERROR] Live Migration of web timed out after 5s and was aborted."), 1);
  EXPECT_EQ(countLogs("[WORKER-ERROR] 'virsh domjobabort web' fallito dopo il timeout: exit status 1 - error: no "
                      "job is active on the domain\n"),
            1);
  EXPECT_EQ(countLogs("[WORKER] Stato di 'web' sulla sorgente dopo il timeout: running\n"), 1);
  ASSERT_EQ(peers.apiPosts().size(), 1u);
  EXPECT_EQ(peers.apiPosts()[0].path, "/api/v1/vm/migration-failed");
  EXPECT_EQ(peers.apiPosts()[0].body,
            "{\"uuid\":\"11111111-2222-3333-4444-555555555555\",\"name\":\"web\",\"reason\":\"timed out after 5s\"}");
  EXPECT_FALSE(worker->migrations().inProgress("web"));
  EXPECT_FALSE(worker->migrations().recentlyMigrated("web", clock.unixNow()));
}

TEST_F(WorkerTest, MigrationFailureReports) {
  writeState(baseState());
  runner.answer({"virsh", "migrate"}, exited(1, std::string(1500, 'a') + std::string(500, 'z')));
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  std::string reason = "exit status 1 - output: ..." + std::string(500, 'z');
  EXPECT_EQ(countLogs("[WORKER-ERROR] Live Migration failed for web: " + reason), 1);
  ASSERT_EQ(peers.apiPosts().size(), 1u);
  EXPECT_EQ(peers.apiPosts()[0].body, json::toJson(MigrationFailureReport{kUuidA, "web", reason}));

  // A master answering 500 is not noticed; a master that cannot be reached is logged.
  peers.apiAnswer = HttpAnswer{500, "no"};
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  EXPECT_EQ(countLogs("Unable to report"), 0);
  peers.apiAnswer = Error{Code::kUnavailable, "connection refused"};
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  EXPECT_EQ(countLogs("[WORKER-WARNING] Unable to report migration failure for web to master: connection refused"), 1);
}

TEST_F(WorkerTest, MigrationWithoutMaster) {
  ClusterState s = baseState();
  s.master_ip = "";
  writeState(s);
  runner.answer({"virsh", "migrate"}, exited(1, "err"));
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  EXPECT_TRUE(peers.apiPosts().empty());
  EXPECT_EQ(countLogs("Unable to report"), 0);

  runner.forget({"virsh", "migrate"});
  runner.answer({"virsh", "undefine"}, exited(1, "error: failed\n"));
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  EXPECT_TRUE(peers.apiPosts().empty());
  EXPECT_EQ(countLogs("[WORKER-WARNING] Unable to report migration success for web to master: state unreadable or "
                      "master unknown."),
            1);
  EXPECT_EQ(countLogs("[WORKER-WARNING] Migrazione di 'web' riuscita, ma la rimozione della definizione sulla "
                      "sorgente e' fallita (la VM restera' definita anche qui - non e' un problema funzionale, ma va "
                      "ripulito a mano): exit status 1 - error: failed\n"),
            1);

  std::filesystem::remove(ctx->layout.stateFile());
  worker->migrateAssignedVM(kUuidA, "web", "10.0.0.2", "node2");
  EXPECT_EQ(countLogs("[WORKER-WARNING] Unable to report migration success for web to master: cannot read " +
                      ctx->layout.stateFile() + ": open "),
            1);
}

TEST_F(WorkerTest, HostileNamesAndAddressesStayArguments) {
  writeState(baseState());
  worker->migrateAssignedVM(kUuidA, "--help", "10.0.0.2", "node2");
  worker->migrateAssignedVM(kUuidB, "web", "10.0.0.2/system?netcat=x", "node2");
  EXPECT_EQ(runner.lines(),
            (std::vector<std::string>{"virsh migrate --live --persistent --auto-converge --compressed --domain --help "
                                      "--desturi qemu+ssh://root@10.0.0.2/system",
                                      "virsh undefine --domain --help --nvram"}));
  EXPECT_EQ(countLogs("Live Migration failed for web: invalid target address \"10.0.0.2/system?netcat=x\""), 1);
  ASSERT_EQ(peers.apiPosts().size(), 2u);
  EXPECT_EQ(peers.apiPosts()[1].path, "/api/v1/vm/migration-failed");
}

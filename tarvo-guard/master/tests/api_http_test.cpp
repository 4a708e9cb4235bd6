// The control routes as served by the master's REST server: wiring, wrappers, and many
// clients changing the state at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tarvo-guard/master/tests/api_fixture.hpp"

namespace tarvo::guard {
namespace {

using testing::ApiFixture;
using testing::HandlerFn;
using tarvo::testing::curlRequest;

class ApiHttpTest : public ApiFixture {};

TEST_P(ApiHttpTest, EveryRouteIsServedBehindCorsAndToken) {
  addVM("u-1", "vm1", "a");
  flush();
  for (const auto& r : masterRoutes()) {
    SCOPED_TRACE(r.path);
    auto pre = curlRequest(url(r.path), "OPTIONS");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_THAT(pre.headers, ::testing::HasSubstr("Access-Control-Allow-Origin: *"));

    std::string before = fileText();
    auto anon = curlRequest(url(r.path), "POST", {}, R"({"uuid":"u-1","action":"STOP"})");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, "{\"error\": \"autenticazione richiesta\"}\n");
    EXPECT_EQ(fileText(), before);

    // Reaches the handler: GET is never a 404.
    auto get = curlRequest(url(r.path), "GET", {"Authorization: Bearer " + std::string(kToken)});
    EXPECT_NE(get.status, 404);
    EXPECT_THAT(get.headers, ::testing::HasSubstr("Access-Control-Allow-Methods: POST, GET, OPTIONS"));
  }
  EXPECT_EQ(vm("u-1").pending_action, "");
}

// A route's methods are the ones its handler acts on; the route answers any other and
// changes nothing: with its 405, or, on /api/v1/vm/action, an empty 200.
TEST_P(ApiHttpTest, UnlistedMethodsAreAnsweredByTheHandlerAndChangeNothing) {
  addNode("a", "10.0.0.1");
  addVM("u-1", "vm1", "a", kStateShutOff);
  const std::string body = R"({"uuid":"u-1","action":"START","host_id":"a","mode":"manual"})";
  for (const auto& r : masterRoutes()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.methods, std::vector<std::string>{"POST"});
    const HandlerFn* h = r.handler.target<HandlerFn>();
    ASSERT_NE(h, nullptr);
    for (const std::string method : {"GET", "PUT", "DELETE", "PATCH", "POST"}) {
      if (std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end()) continue;
      SCOPED_TRACE(method);
      http::Response res = callExpectUnchanged(*h, body, method);
      if (r.path == "/api/v1/vm/action") expectFixedBody(res, "");
      else expectPlainError(res, 405, "Method Not Allowed");
    }
  }
}

// Dozens of clients each change their own VMs and hosts, and send their host's heartbeat,
// while the others do the same; every accepted change must be in memory and in the final
// state file.
TEST_P(ApiHttpTest, ParallelClientsLoseNoUpdate) {
  constexpr int kClients = 32;
  constexpr int kRounds = 8;
  auto uuid = [](int i) { return "u-" + std::to_string(i); };
  auto host = [](int i) { return "h-" + std::to_string(i); };
  for (int i = 0; i < kClients; ++i) {
    addNode(host(i), "10.0.0." + std::to_string(i + 1));
    addVM(uuid(i), "vm" + std::to_string(i), host(i), kStateShutOff);
  }

  std::atomic<int> failures{0};
  auto post = [&](const std::string& path, const std::string& body, int wantStatus) {
    auto a = curlRequest(url(path), "POST", {"Authorization: Bearer " + std::string(kToken)}, body);
    if (a.status != wantStatus || !a.error.empty()) {
      ++failures;
      ADD_FAILURE() << path << " " << body << " -> " << a.status << " " << a.error << " " << a.body;
    }
  };

  // After each accepted request the file already holds that client's change; later
  // writes by others must keep it.
  auto fileShows = [&](const std::string& what, const std::function<bool(const ClusterState&)>& pred) {
    ClusterState s;
    auto text = readFile(ctx.layout.stateFile());
    if (!text || !json::fromJson(*text, s).ok() || !pred(s)) {
      ++failures;
      ADD_FAILURE() << "state file lacks " << what;
    }
  };

  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string me = uuid(i), next = uuid((i + 1) % kClients), h = host(i);
      for (int round = 0; round < kRounds; ++round) {
        const std::string action = round % 2 ? "STOP" : "DESTROY";
        const bool maint = round % 2 == 0;
        post("/api/v1/vm/dependencies",
             fmt::format(R"({{"uuid":"{}","depends_on":[],"boot_priority":{}}})", me, round), 200);
        fileShows("priority", [&](const ClusterState& s) { return s.vms.at(me).boot_priority == round; });
        post("/api/v1/vm/affinity", fmt::format(R"({{"uuid":"{}","affinity_with":["{}"]}})", me, next), 200);
        fileShows("affinity", [&](const ClusterState& s) { return s.vms.at(me).affinity_with.size() == 1; });
        post("/api/v1/vm/action",
             fmt::format(R"({{"uuid":"{}","action":"{}","target_host_id":"{}"}})", me, action, h), 200);
        fileShows("action", [&](const ClusterState& s) { return s.vms.at(me).pending_action == action; });
        post("/api/v1/node/maintenance", fmt::format(R"({{"host_id":"{}","maintenance":{}}})", h, maint), 200);
        fileShows("maintenance", [&](const ClusterState& s) { return s.nodes.at(h).maintenance_mode == maint; });
        // The host's heartbeat replaces its record but keeps the maintenance flag.
        post("/api/v1/heartbeat",
             fmt::format(R"({{"host_id":"{}","host_ip":"10.0.0.{}","timestamp":{},"power_state":"boost",)"
                         R"("vms":[{{"uuid":"hb-{}","name":"hb{}","state":1}}]}})",
                         h, i + 1, kNow + round, i, i),
             200);
        fileShows("heartbeat", [&](const ClusterState& s) {
          const NodeRecord& n = s.nodes.at(h);
          return n.last_heartbeat == kNow + round && n.maintenance_mode == maint &&
                 s.vms.at("hb-" + std::to_string(i)).host_id == h;
        });
        // A refused request in the mix must change nothing.
        post("/api/v1/vm/dependencies", fmt::format(R"({{"uuid":"{}","depends_on":["{}"]}})", me, me), 409);
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  ClusterState file = fileState();
  {
    std::lock_guard lock(ctx.store.mu);
    EXPECT_EQ(file, ctx.store.state);
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const VMRecord& got = file.vms.at(uuid(i));
    EXPECT_EQ(got.boot_priority, kRounds - 1);
    EXPECT_THAT(got.affinity_with, ::testing::ElementsAre(uuid((i + 1) % kClients)));
    EXPECT_TRUE(got.depends_on.empty());
    EXPECT_EQ(got.pending_action, (kRounds - 1) % 2 ? "STOP" : "DESTROY");
    EXPECT_EQ(got.target_host_id, host(i));
    EXPECT_EQ(file.nodes.at(host(i)).maintenance_mode, (kRounds - 1) % 2 == 0);
    EXPECT_EQ(file.nodes.at(host(i)).last_heartbeat, kNow + kRounds - 1);
    EXPECT_EQ(file.vms.at("hb-" + std::to_string(i)).state, kStateRunning);
  }
}

// Every request that changes the state answers a failed write with the API's 500 and the
// reason in the log, never with its success answer; the change stays in memory for the
// next write.
class FailedSaveTest : public ApiFixture {};

TEST_P(FailedSaveTest, EveryWriteReportsIt) {
  addNode("a", "10.0.0.1");
  addNode("b", "10.0.0.2");
  const struct {
    HandlerFn handler;
    std::string body;
    std::function<void()> setup;
    std::function<bool()> changed;
  } cases[] = {
      {handleVMAction, R"({"uuid":"u-1","action":"STOP"})", [] {},
       [&] { return vm("u-1").pending_action == "STOP"; }},
      {handleVMAction, R"({"uuid":"u-1","action":"START"})", [&] { vm("u-1").depends_on = {"u-2"}; },
       [&] { return vm("u-1").pending_action == "START_PENDING_DEPS"; }},
      {handleStartAllVMs, "", [] {}, [&] { return vm("u-2").pending_action == "START"; }},
      {handleSetVMDependencies, R"({"uuid":"u-1","boot_priority":7})", [] {},
       [&] { return vm("u-1").boot_priority == 7; }},
      {handleSetVMAffinity, R"({"uuid":"u-1","affinity_with":["u-2"]})", [] {},
       [&] { return vm("u-1").affinity_with.size() == 1; }},
      {handleMigrationFailed, R"({"uuid":"u-1","name":"vm1","reason":"x"})",
       [&] { vm("u-1").pending_action = "MIGRATE"; }, [&] { return vm("u-1").migration_failure_count == 1; }},
      {handleMigrationSucceeded, R"({"uuid":"u-1","name":"vm1","target_host_id":"b"})",
       [&] {
         vm("u-1").pending_action = "MIGRATE";
         vm("u-1").target_host_id = "b";
       },
       [&] { return vm("u-1").host_id == "b"; }},
      {handleMaintenance, R"({"host_id":"a","maintenance":true})", [] {},
       [&] { return ctx.store.state.nodes.at("a").maintenance_mode; }},
      {handleClusterMaintenance, R"({"enabled":true})", [] {},
       [&] { return ctx.store.state.cluster_maintenance_mode; }},
      {handleShutdownAllVMs, "", [&] { ctx.store.state.cluster_maintenance_mode = true; },
       [&] { return vm("u-3").pending_action == "STOP"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::pathOf(c.handler) + " " + c.body);
    ctx.store.state.vms.clear();
    ctx.store.state.cluster_maintenance_mode = false;
    ctx.store.state.nodes.at("a").maintenance_mode = false;
    addVM("u-1", "vm1", "a", kStateShutOff);
    addVM("u-2", "vm2", "a", kStateShutOff);
    addVM("u-3", "vm3", "b");
    c.setup();
    flush();
    const std::string before = fileText();
    std::filesystem::create_directory(ctx.layout.stateTmpFile());
    logs.clear();
    expectPlainError(call(c.handler, c.body), 500, "Error saving cluster state");
    EXPECT_TRUE(logged("[MASTER-ERROR] State save error: ")) << logs.text();
    EXPECT_TRUE(c.changed());
    EXPECT_EQ(fileText(), before);
    std::filesystem::remove(ctx.layout.stateTmpFile());
  }
}

TARVO_BOTH_TRANSPORTS(FailedSaveTest);

INSTANTIATE_TEST_SUITE_P(Transport, ApiHttpTest, ::testing::Values(testing::Transport::Http),
                         testing::transportName);

}  // namespace
}  // namespace tarvo::guard

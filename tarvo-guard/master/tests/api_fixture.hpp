#pragma once
// A master context over a temporary shared-storage directory, a fake clock and a fake
// boot-agent client, with helpers to build cluster states and read the state file back.
// Each test runs twice: calling the handler directly, and through the master's REST server
// and its route table over real HTTP on loopback (plain HTTP, bearer token on).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/fileutil.hpp"
#include "common/http/message.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/testing/http_expect.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/http_test_util.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/rest_server.hpp"
#include "tarvo-guard/core/testing/fake_peers.hpp"
#include "tarvo-guard/master/tests/api_test_routes.hpp"

namespace tarvo::guard::testing {

// Shared storage at the directory's top, the host configuration below it.
inline Layout layoutIn(const tarvo::testing::TempDir& dir) {
  Layout l;
  l.vmstore = dir.path();
  l.etcTarvo = dir.path("etc");
  return l;
}

enum class Transport { Direct, Http };

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Direct ? "Direct" : "Http";
}

// Raw "Name: value" header lines into pairs.
inline std::vector<std::pair<std::string, std::string>> parseHeaders(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.rfind("HTTP/", 0) == 0) continue;
    size_t v = line.find_first_not_of(' ', colon + 1);
    out.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
  }
  return out;
}

class ApiFixture : public ::testing::TestWithParam<Transport> {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  ApiFixture() : ctx(layoutIn(dir)) {
    ctx.clock = &clock;
    ctx.peers = &peers;
    ctx.nodeName = "master";
    ctx.store.holdTerm(1);  // master, its state taken over
    ctx.store.adoptTerm(1);
    ctx.config.heartbeat_dead_threshold_seconds = 45;
    ctx.config.migration_failure_threshold = 3;
    ctx.config.migration_blacklist_cooldown_seconds = 3600;
    ctx.apiToken = kToken;
    if (GetParam() == Transport::Http) startServer();
  }
  ~ApiFixture() override {
    if (server) {
      server->close();
      serverThread.join();
    }
  }

  void startServer() {
    ctx.config.api_require_tls = false;
    server = std::make_unique<RestServer>(ctx, masterRoutes(), "127.0.0.1:0");
    serverThread = std::thread([this] { server->run(); });
    for (int i = 0; i < 2000 && server->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(server->port(), 0) << "REST server did not listen";
    // Start-up lines are not part of what the tests look at.
    logs.clear();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  NodeRecord& addNode(const std::string& name, const std::string& ip, const std::string& power = "boost",
                      int64_t lastHeartbeat = kNow) {
    NodeRecord& n = ctx.store.state.nodes[name];
    n.host_ip = ip;
    n.power_state = power;
    n.last_heartbeat = lastHeartbeat;
    return n;
  }

  VMRecord& addVM(const std::string& uuid, const std::string& name, const std::string& host,
                  int state = kStateRunning) {
    VMRecord& v = ctx.store.state.vms[uuid];
    v.name = name;
    v.host_id = host;
    v.state = state;
    return v;
  }

  VMRecord& vm(const std::string& uuid) { return ctx.store.state.vms.at(uuid); }

  // Writes the current state so that "unchanged" can be checked against the file too.
  void flush() {
    std::lock_guard lock(ctx.store.mu);
    ASSERT_EQ(ctx.store.flushStateToDisk().error(), "");
  }

  std::string fileText() { return readFile(ctx.layout.stateFile()).valueOr(""); }

  ClusterState fileState() {
    ClusterState s;
    auto text = readFile(ctx.layout.stateFile());
    EXPECT_TRUE(text.ok()) << "no state file";
    if (text) {
      EXPECT_TRUE(json::fromJson(*text, s).ok());
    }
    return s;
  }

  http::Response call(HandlerFn h, const std::string& body, const std::string& method = "POST") {
    http::Response res;
    if (!server) {
      http::Request req;
      req.method = method;
      req.path = pathOf(h);
      req.body = body;
      routed(h, ctx)(req, res);
      return res;
    }
    auto a = tarvo::testing::curlRequest(url(pathOf(h)), method,
                                         {"Authorization: Bearer " + std::string(kToken),
                                          "Content-Type: application/json"},
                                         body);
    EXPECT_EQ(a.error, "") << pathOf(h);
    res.status = static_cast<int>(a.status);
    res.body = a.body;
    res.headers = parseHeaders(a.headers);
    return res;
  }

  // The request must leave memory and the state file exactly as they were.
  http::Response callExpectUnchanged(HandlerFn h, const std::string& body, const std::string& method = "POST") {
    flush();
    ClusterState before = ctx.store.state;
    std::string fileBefore = fileText();
    http::Response res = call(h, body, method);
    EXPECT_EQ(ctx.store.state, before) << "memory changed by: " << body;
    EXPECT_EQ(fileText(), fileBefore) << "file changed by: " << body;
    return res;
  }

  static void expectPlainError(const http::Response& res, int status, const std::string& message) {
    tarvo::testing::expectPlainError(res, status, message);
  }

  // A success body without a content type of its own; the HTTP layer labels it.
  void expectFixedBody(const http::Response& res, const std::string& body) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), server && !body.empty() ? "text/plain; charset=utf-8" : "");
  }

  static void expectJsonReport(const http::Response& res, const std::string& body) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
  }

  bool logged(const std::string& text) { return logs.contains(text); }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  tarvo::testing::TempDir dir{"tarvo-api"};
  FakeClock clock{kNow};
  FakePeers peers;
  tarvo::testing::LogCapture logs;
  GuardContext ctx;
  std::unique_ptr<RestServer> server;
  std::thread serverThread;
};

#define TARVO_BOTH_TRANSPORTS(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Transport, suite,                                               \
                           ::testing::Values(::tarvo::guard::testing::Transport::Direct,   \
                                             ::tarvo::guard::testing::Transport::Http),    \
                           ::tarvo::guard::testing::transportName)

}  // namespace tarvo::guard::testing

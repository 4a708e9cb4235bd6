#pragma once
// A master context over a temporary shared-storage directory, a fake clock and a fake
// boot-agent client, with helpers to build cluster states and read the state file back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/fileutil.hpp"
#include "common/http/message.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard::testing {

// Boot agents that answer /power/boost with a fixed status, or fail at the transport.
class FakePeers : public PeerClient {
 public:
  long status = 200;
  bool transportError = false;

  HttpResult bootAgentRequest(const std::string& host, const std::string& path) override {
    std::lock_guard lock(mu);
    calls.push_back(host + path);
    HttpResult r;
    if (transportError) r.error = "connection refused";
    else r.answer = HttpAnswer{status, ""};
    return r;
  }
  HttpResult apiPostToNodeBoot(const std::string&, const std::string&, const std::string&) override {
    return {std::nullopt, "unexpected call"};
  }
  HttpResult apiPost(const std::string&, const std::string&, const std::string&) override {
    return {std::nullopt, "unexpected call"};
  }

  std::vector<std::string> callList() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

inline Layout tempLayout() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-api-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  Layout l;
  l.vmstore = tmpl;
  l.etcTarvo = tmpl + "/etc";
  return l;
}

using HandlerFn = void (*)(GuardContext&, const http::Request&, http::Response&);

class ApiFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  ApiFixture() : ctx(tempLayout()) {
    ctx.clock = &clock;
    ctx.peers = &peers;
    ctx.nodeName = "master";
    ctx.config.heartbeat_dead_threshold_seconds = 45;
    ctx.config.migration_failure_threshold = 3;
    ctx.config.migration_blacklist_cooldown_seconds = 3600;
    Logger::instance().setCapture(&logs);
  }
  ~ApiFixture() override {
    Logger::instance().setCapture(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(ctx.layout.vmstore, ec);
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
    ASSERT_EQ(ctx.store.flushStateToDisk(), "");
  }

  std::string fileText() { return readFile(ctx.layout.stateFile()).value_or(""); }

  ClusterState fileState() {
    ClusterState s;
    auto text = readFile(ctx.layout.stateFile());
    EXPECT_TRUE(text.has_value()) << "no state file";
    if (text) EXPECT_TRUE(json::fromJson(*text, s).ok());
    return s;
  }

  http::Response call(HandlerFn h, const std::string& body, const std::string& method = "POST") {
    http::Request req;
    req.method = method;
    req.body = body;
    http::Response res;
    h(ctx, req, res);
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
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, message + "\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }

  static void expectFixedBody(const http::Response& res, const std::string& body) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), "");  // the HTTP layer labels it text/plain
  }

  static void expectJsonReport(const http::Response& res, const std::string& body) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
  }

  bool logged(const std::string& text) { return logs.find(text) != std::string::npos; }

  FakeClock clock{kNow};
  FakePeers peers;
  std::string logs;
  GuardContext ctx;
};

}  // namespace tarvo::guard::testing

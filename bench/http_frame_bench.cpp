// The HTTP frame: requests per second on the heartbeat route (a bearer-checked POST of
// a small host's heartbeat over kept-alive connections) and memory per idle
// connection, both fresh (nothing sent) and kept alive after one request; plain and TLS.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "common/http/server.hpp"
#include "common/http/wrappers.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"

namespace {

using namespace tarvo;

constexpr const char* kToken = "bench-token";

std::string heartbeatBody() {
  std::string vms;
  for (int i = 0; i < 20; ++i) {
    if (i) vms += ",";
    vms += R"({"name":"vm-)" + std::to_string(i) + R"(","state":"running","cpu_usage":1.5,"memory_mb":2048})";
  }
  return R"({"host":"host-a","timestamp":1765800000,"vms":[)" + vms + "]}";
}

http::Router heartbeatRouter() {
  http::BearerAuth auth;
  auth.token = kToken;
  http::Router r;
  r.handle("/api/v1/heartbeat", http::requireBearer(auth, [](const http::Request& req, http::Response& res) {
             http::jsonReply(res, 200, R"({"status":"ok","bytes":)" + std::to_string(req.body.size()) + "}");
           }));
  return r;
}

std::shared_ptr<http::tls::ServerContext> serverTls() {
  static auto* pki = new testing::TestPki();
  http::tls::KeyPair pair;
  ignoreResult(http::tls::loadKeyPair(pki->crt("server"), pki->key("server"), pair), "a bad pair fails the context");
  return http::tls::newServerContext(pair, nullptr).valueOr(nullptr);
}

testing::RunningServer& server(bool tls) {
  static auto* plain = new testing::RunningServer(heartbeatRouter());
  static auto* secure = new testing::RunningServer(heartbeatRouter(), serverTls());
  return tls ? *secure : *plain;
}


void raiseFiles() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Resident memory the server adds per idle connection, in bytes. The server runs in a
// child process, so the clients' own memory (their TLS state) is not counted.
void BM_IdleConnectionMemory(benchmark::State& state) {
  raiseFiles();
  const bool afterRequest = state.range(0) != 0;
  const bool tls = state.range(1) != 0;
  constexpr int kConns = 1000;
  const std::string get = "POST /api/v1/heartbeat HTTP/1.1\r\nHost: m\r\nAuthorization: Bearer " +
                          std::string(kToken) + "\r\nContent-Length: 2\r\n\r\n{}";
  double perConn = 0;
  for (auto _ : state) {
    testing::ForkedServer srv(heartbeatRouter, http::ServerOptions{.address = "", .tls = tls ? serverTls() : nullptr});
    if (srv.port() == 0) {
      state.SkipWithError("server did not start");
      break;
    }
    {
      testing::RawClient warm(srv.port(), tls);
      warm.request(get);
    }
    long before = srv.residentKiB();
    std::vector<std::unique_ptr<testing::RawClient>> conns;
    for (int i = 0; i < kConns; ++i) {
      // A fresh TLS connection has sent nothing, so no handshake either.
      conns.push_back(std::make_unique<testing::RawClient>(srv.port(), tls && afterRequest,
                                                           "127.0.0." + std::to_string(2 + i % 10)));
      if (afterRequest) conns.back()->request(get);
    }
    // Let the server take every connection in before measuring.
    testing::RawClient last(srv.port(), tls);
    last.request(get);
    perConn = static_cast<double>(srv.residentKiB() - before) * 1024 / kConns;
  }
  state.counters["rss_bytes_per_conn"] = perConn;
}
BENCHMARK(BM_IdleConnectionMemory)
    ->ArgNames({"after_request", "tls"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Registered after the memory figures: those fork, which is best done before the
// heartbeat servers start their threads.
void BM_HeartbeatRoute(benchmark::State& state) {
  const std::string body = heartbeatBody();
  const std::string request = "POST /api/v1/heartbeat HTTP/1.1\r\nHost: master\r\nAuthorization: Bearer " +
                              std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const bool tls = state.range(0) != 0;
  testing::RawClient client(server(tls).server.port(), tls);
  for (auto _ : state) {
    if (client.request(request) != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeartbeatRoute)->ArgName("tls")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// What clients without a token can do to the frame when they set out to starve it:
// stalled bodies, idle connections by the thousand, clients that never read, values made
// to flood the log. Deadlines are set small here, so no test waits long for one.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.hpp"
#include "common/http/tls.hpp"
#include "common/http/wrappers.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/plain_and_tls.hpp"

namespace tarvo::http {
namespace {

using testing::RawClient;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "s3cret";
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";
constexpr uint64_t kFileBytes = 64ull << 20;  // sparse: more than loopback buffers hold

// A protected route as the services have them (CORS, bearer check on the head), an open
// one under a prefix, and a large file anyone may fetch.
Router siegeRouter(const std::string& file = "") {
  BearerAuth auth;
  auth.token = kToken;
  HeadCheck check = corsHeadCheck(bearerHeadCheck(auth));
  auto counted = [](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); };
  Router r;
  r.handle("/api/v1/heartbeat", enableCORS(requireBearer(auth, counted)), check);
  r.handlePrefix("/api/v1/vm/", enableCORS(requireBearer(auth, counted)), check);
  r.handle("/big", [file](const Request&, Response& res) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return plainError(res, 500);
    res.file = std::make_shared<FileBody>(fd, 0, kFileBytes);
  });
  return r;
}

std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra +
         (body.empty() && method == "GET" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Polls until done() holds or bound passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Siege : public testing::PlainAndTlsServer {};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Siege, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(Siege, BodiesNobodyVouchedForAreRefusedFromTheHead) {
  RunningServer srv(siegeRouter(), options());
  ASSERT_EQ(srv.listenError, "");
  {
    RawClient warm(srv.server.port(), tlsOn());
    ASSERT_EQ(warm.request(request("POST", "/api/v1/heartbeat", kAuth, "{}")), 200);
  }
  [[maybe_unused]] long idleRss = testing::residentKiB();

  // All of a large body but a byte announced, a little sent, then silence.
  const std::string stall = "Content-Length: " + std::to_string(8 << 20) + "\r\n\r\n" + std::string(64 << 10, 'x');
  struct Stalled {
    std::unique_ptr<RawClient> client;
    const char* expect;
  };
  std::vector<Stalled> stalled;
  for (int i = 0; i < 40; ++i) {
    bool options = i >= 32;
    std::string head = options ? "OPTIONS /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\n" : "POST /nope HTTP/1.1\r\nHost: x\r\n";
    auto c = std::make_unique<RawClient>(srv.server.port(), tlsOn());
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send(head));
    c->send(stall);  // may fail once the server has answered and closed
    stalled.push_back({std::move(c), options ? "HTTP/1.1 413" : "HTTP/1.1 404"});
  }
  for (auto& s : stalled) {
    std::string answer = s.client->read("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), s.expect);
    s.client->read();
    EXPECT_TRUE(s.client->closed());
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory counts in RSS
  EXPECT_LT(testing::residentKiB() - idleRss, 8 * 1024) << "stalled bodies were held";
#endif

  // Within the small limit such requests are served as before, on the same connection.
  RawClient polite(srv.server.port(), tlsOn());
  EXPECT_EQ(polite.request(request("POST", "/nope", "", std::string(100, 'x'))), 404);
  EXPECT_EQ(polite.request(request("OPTIONS", "/api/v1/heartbeat", "", "{}")), 200);
  EXPECT_EQ(polite.request(request("POST", "/api/v1/heartbeat", kAuth, std::string(100000, 'x'))), 200);
  EXPECT_EQ(polite.lastBody, "100000") << "a vouched-for body may be large";
}

TEST_P(Siege, StalledBodiesIdleConnectionsAndUnreadAnswersAreClosedAndHoldNoThreads) {
  ASSERT_TRUE(testing::raiseOpenFiles(1000));
  testing::TempDir dir("tarvo-siege");
  std::string file = dir.path() + "/big";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFileBytes)), 0);
    ::close(fd);
  }
  ServerOptions opts = options();
  opts.idleTimeout = std::chrono::milliseconds(400);
  opts.bodyProgressDeadline = std::chrono::milliseconds(400);
  opts.sendDeadline = std::chrono::milliseconds(400);
  opts.workerIdleTime = std::chrono::milliseconds(400);
  RunningServer srv(siegeRouter(file), opts);
  ASSERT_EQ(srv.listenError, "");
  size_t threadsBefore = threadCount();

  RawClient idle(srv.server.port(), tlsOn());
  ASSERT_EQ(idle.request(request("POST", "/api/v1/heartbeat", kAuth, "{}")), 200);
  RawClient slowBody(srv.server.port(), tlsOn());
  ASSERT_TRUE(slowBody.send("POST /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\n" + kAuth +
                            "Content-Length: 1000\r\n\r\n12345"));

  // Clients that ask for a large answer and never read it.
  constexpr int kReaders = 300;
  std::vector<std::unique_ptr<RawClient>> nonReaders;
  size_t threadsPeak = 0;
  for (int i = 0; i < kReaders; ++i) {
    nonReaders.push_back(std::make_unique<RawClient>(srv.server.port(), tlsOn()));
    ASSERT_TRUE(nonReaders.back()->send(request("GET", "/big")));
    threadsPeak = std::max(threadsPeak, threadCount());
  }
  EXPECT_LT(threadsPeak, threadsBefore + 24) << "threads grew with clients that do not read";

  idle.read();
  EXPECT_TRUE(idle.closed()) << "idle keep-alive connection";
  std::string got = slowBody.read();
  EXPECT_TRUE(slowBody.closed()) << "stalled body";
  EXPECT_EQ(got, "") << "a stalled body gets no answer";
  EXPECT_TRUE(eventually([&] { return srv.server.openConnections() == 0; }))
      << srv.server.openConnections() << " connections still open";
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore + 1; })) << threadCount() << " threads";

  // Still serving.
  RawClient after(srv.server.port(), tlsOn());
  EXPECT_EQ(after.request(request("POST", "/api/v1/heartbeat", kAuth, "{}")), 200);
}

// Requests refused from their head (no token) or that nobody serves are answered on the
// I/O threads: however many clients pipeline them without reading, no handler thread
// starts.
TEST_P(Siege, RefusedAndUnknownRequestsStartNoHandlerThread) {
  ASSERT_TRUE(testing::raiseOpenFiles(1000));
  ServerOptions opts = options();
  opts.sendDeadline = std::chrono::milliseconds(400);
  RunningServer srv(siegeRouter(), opts);
  ASSERT_EQ(srv.listenError, "");
  {
    // Once a request is answered, the server's I/O threads have all started.
    RawClient warm(srv.server.port(), tlsOn());
    ASSERT_EQ(warm.request(request("GET", "/nope")), 404);
  }
  const size_t threadsBefore = threadCount();
  std::string unknown;
  for (int i = 0; i < 199; ++i) unknown += request("GET", "/nope");
  unknown += request("GET", "/nope", "Connection: close\r\n");
  const std::string noToken = request("POST", "/api/v1/heartbeat", "", "{}") + request("GET", "/api/v1/vm/x");
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  size_t threadsPeak = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.server.port(), tlsOn(), "127.0.0." + std::to_string(2 + i % 8)));
    ASSERT_TRUE(clients.back()->send(i % 2 ? unknown : noToken));
    threadsPeak = std::max(threadsPeak, threadCount());
  }
  // Every one was answered meanwhile.
  EXPECT_EQ(clients[0]->read("\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
  std::string answers = clients[1]->read();
  size_t found = 0;
  for (size_t at = answers.find("HTTP/1.1 404"); at != std::string::npos; at = answers.find("HTTP/1.1 404", at + 1))
    ++found;
  EXPECT_EQ(found, 200u);
  EXPECT_EQ(clients[kClients - 1]->read("\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  threadsPeak = std::max(threadsPeak, threadCount());
  EXPECT_LE(threadsPeak, threadsBefore) << "handler threads started for requests nobody serves";
}

TEST_P(Siege, FullCapsOfIdleConnectionsMakeRoomForAnAuthenticatedClient) {
  constexpr int kAddresses = 8;
  constexpr int kPerAddress = 512;  // the default caps: 512 per address, 4,096 in all
  if (!testing::raiseOpenFiles(2 * kAddresses * kPerAddress + 200)) GTEST_SKIP() << "open-file hard limit too low";
  RunningServer srv(siegeRouter(), options());
  ASSERT_EQ(srv.listenError, "");
  const std::string options = request("OPTIONS", "/api/v1/heartbeat");
  std::vector<int> idle;
  std::vector<std::unique_ptr<RawClient>> served;
  for (int a = 0; a < kAddresses; ++a) {
    std::string from = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      // Over TLS a few make a request; handshakes by the thousand would make the test slow.
      if (!tlsOn() || i < 8) {
        served.push_back(std::make_unique<RawClient>(srv.server.port(), tlsOn(), from));
        ASSERT_EQ(served.back()->request(options), 200);
      } else {
        int fd = testing::connectTo(srv.server.port(), from);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
      }
    }
  }
  ASSERT_TRUE(eventually([&] { return srv.server.openConnections() == kAddresses * kPerAddress; }));

  for (const char* from : {"127.0.0.20", "127.0.0.2"}) {  // past the total cap, then the address's own
    auto started = Clock::now();
    RawClient client(srv.server.port(), tlsOn(), from);
    ASSERT_TRUE(client.connected()) << from;
    EXPECT_EQ(client.request(request("POST", "/api/v1/heartbeat", kAuth, "{}")), 200) << from;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << from;
  }
  for (int fd : idle) ::close(fd);
}

TEST_P(Siege, IdleTlsConnectionsKeepOnlyTheirSession) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a memory figure, and the server runs in a forked child";
#endif
  if (!tlsOn()) GTEST_SKIP() << "plain connections are covered by the frame benchmark";
  constexpr int kConns = 1024;
  ASSERT_TRUE(testing::raiseOpenFiles(2 * kConns + 100));
  auto tlsCtx = serverTls();
  testing::ForkedServer srv([] { return siegeRouter(); }, ServerOptions{.address = "", .tls = tlsCtx});
  ASSERT_NE(srv.port(), 0);
  const std::string authed = request("POST", "/api/v1/heartbeat", kAuth, "{}");
  {
    RawClient warm(srv.port(), true);
    ASSERT_EQ(warm.request(authed), 200);
  }
  long before = srv.residentKiB();
  std::vector<std::unique_ptr<RawClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawClient>(srv.port(), true, "127.0.0." + std::to_string(2 + i % 8)));
    ASSERT_EQ(conns.back()->request(authed), 200);
  }
  long grown = srv.residentKiB() - before;
  // What stays is OpenSSL's state of the session (about 12.5 KB, its SSL object alone
  // 7.6 KB) and the connection's own few KiB; the stream's buffers and its BIO pair's,
  // 72 KB with it before, are gone.
  // 4,096 of them then hold under 80 MiB.
  EXPECT_LT(grown * 1024 / kConns, 20 * 1024) << grown << " KiB for " << kConns << " idle TLS connections";
  // And each still serves.
  EXPECT_EQ(conns.front()->request(authed), 200);
  EXPECT_EQ(conns.back()->request(authed), 200);
}

TEST(SiegeLog, LongValuesAreCutAndRefusalsRateLimited) {
  testing::LogCapture log;
  RunningServer srv(siegeRouter());
  ASSERT_EQ(srv.listenError, "");
  const std::string longPath = "/api/v1/vm/" + std::string(60000, 'v');
  for (int i = 0; i < 2000; ++i) {
    RawClient c(srv.server.port(), false);
    ASSERT_EQ(c.request(request("GET", longPath)), 401) << i;
  }
  EXPECT_LT(log.text().size(), 2u << 20);
  EXPECT_EQ(log.count("respinta"), 20u) << "the minute's allowance";
  EXPECT_TRUE(log.contains("...[tagliato, 60011 byte]"));
}

TEST(SiegeLog, LogValueAndRateLimitTable) {
  struct Case {
    std::string value;
    std::string logged;
  } cases[] = {
      {"vm1", "vm1"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(300, 'a'), std::string(256, 'a') + "...[tagliato, 300 byte]"},
      // Never cut inside a character: "é" is two bytes.
      {std::string(255, 'a') + "\xc3\xa9" + "zz", std::string(255, 'a') + "...[tagliato, 259 byte]"},
  };
  for (const auto& c : cases) EXPECT_EQ(logValue(c.value), c.logged) << c.value.size();

  testing::LogCapture log;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  LogRateLimit limit(3, std::chrono::seconds(60), [&] { return now; });
  for (int i = 0; i < 5; ++i) limit.write("a", "a" + std::to_string(i));
  limit.write("b", "b0");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"a0", "a1", "a2", "b0"}));
  log.clear();
  now += std::chrono::seconds(61);
  limit.write("a", "a5");
  limit.write("b", "b1");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[LOG] 2 righe simili omesse nell'ultimo minuto: a", "a5", "b1"}));
}

}  // namespace
}  // namespace tarvo::http

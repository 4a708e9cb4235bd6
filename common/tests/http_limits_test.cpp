// What the frame does against clients that hold connections, stall, send too much or
// make handlers fail: the server keeps serving everyone else.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/http/server.hpp"
#include "common/http/tls.hpp"
#include "common/http/wrappers.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/plain_and_tls.hpp"

namespace tarvo::http {
namespace {

using testing::closedByPeer;
using testing::connectTo;
using testing::RawClient;
using testing::RunningServer;

constexpr const char* kToken = "s3cret";

// The heartbeat route as the services protect it: bearer check on the head, then the
// handler.
Router protectedRouter() {
  BearerAuth auth;
  auth.token = kToken;
  Router r;
  r.handle("/api/v1/heartbeat",
           requireBearer(auth, [](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); }),
           bearerHeadCheck(auth));
  return r;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class Limits : public testing::PlainAndTlsServer {};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Limits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(Limits, IdleConnectionsAndStalledBodiesStarveNobody) {
  constexpr int kIdle = 2000;
  constexpr int kStalled = 8;
  if (!testing::raiseOpenFiles(2 * (kIdle + kStalled) + 200)) GTEST_SKIP() << "open-file hard limit too low";

  testing::LogCapture log;
  RunningServer srv(protectedRouter(), options());
  ASSERT_EQ(srv.listenError, "");
  const std::string authed = post("/api/v1/heartbeat", "{}", std::string("Authorization: Bearer ") + kToken + "\r\n");
  {
    RawClient warm(srv.server.port(), tlsOn());
    ASSERT_EQ(warm.request(authed), 200);
  }
  [[maybe_unused]] long idleRss = testing::residentKiB();  // checked without sanitizers only

  // Spread over several loopback addresses, as many clients would be.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connectTo(srv.server.port(), "127.0.0." + std::to_string(2 + i % 10));
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::vector<std::unique_ptr<RawClient>> stalled;
  const std::string bigHead =
      "POST /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(64 << 20) + "\r\n\r\n";
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawClient>(srv.server.port(), tlsOn()));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->send(bigHead));
    stalled.back()->send(std::string(1 << 20, 'x'));  // may fail once the server has closed
  }
  for (auto& c : stalled) {
    std::string answer = c->read("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401") << "answered after the head, before the body";
  }

  RawClient client(srv.server.port(), tlsOn());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(authed), 200);
  EXPECT_EQ(client.lastBody, "2");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory counts in RSS
  EXPECT_LT(testing::residentKiB() - idleRss, 8 * 1024) << "idle connections and refused bodies cost memory";
#endif
  EXPECT_EQ(log.count("respinta"), static_cast<size_t>(kStalled));
  for (auto& c : stalled) {
    c->read();
    EXPECT_TRUE(c->closed()) << "a refused connection is closed";
  }
  for (int fd : idle) ::close(fd);
}

TEST_P(Limits, BodiesOverTheLimitGet413) {
  ServerOptions opts = options();
  opts.maxBodyBytes = 1000;
  Router r;
  r.handle("/echo", [](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); });
  RunningServer srv(std::move(r), std::move(opts));
  ASSERT_EQ(srv.listenError, "");
  auto chunked = [](std::vector<size_t> sizes) {
    std::string s = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t n : sizes) s += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'a'));
    return s + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"at the limit", post("/echo", std::string(1000, 'a')), 200, "1000"},
      {"one byte over", post("/echo", std::string(1001, 'a')), 413, "413 Request Entity Too Large\n"},
      {"chunks within", chunked({400, 400}), 200, "800"},
      {"chunks over", chunked({600, 600}), 413, "413 Request Entity Too Large\n"},
  };
  for (const auto& c : cases) {
    RawClient client(srv.server.port(), tlsOn());
    EXPECT_EQ(client.request(c.request), c.status) << c.name;
    EXPECT_EQ(client.lastBody, c.body) << c.name;
  }
}

TEST_P(Limits, OnlyTheFirstHeadHasADeadline) {
  ServerOptions opts = options();
  // Long enough for a TLS handshake under a sanitizer on a loaded machine.
  opts.firstHeadDeadline = std::chrono::milliseconds(1500);
  Router r;
  r.handle("/ok", [](const Request&, Response& res) { res.body = "ok"; });
  RunningServer srv(std::move(r), std::move(opts));
  ASSERT_EQ(srv.listenError, "");

  int silent = connectTo(srv.server.port());
  RawClient halfHead(srv.server.port(), tlsOn());
  ASSERT_TRUE(halfHead.send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  RawClient served(srv.server.port(), tlsOn());
  ASSERT_EQ(served.request("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), 200);

  EXPECT_TRUE(closedByPeer(silent)) << "no bytes";
  halfHead.read();
  EXPECT_TRUE(halfHead.closed()) << "head never completed";
  // Well past the deadline, the kept-alive connection still serves, and so does a
  // request that took its time after its head.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(served.request("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  ::close(silent);
}

TEST(Limits, ReadHeadJudgesTheHeadAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool request;
  } cases[] = {
      {"complete", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", 0, true},
      {"body not needed", "POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\nxy", 0, true},
      {"incomplete", "GET /a HTTP/1.1\r\nHost: x\r\n", 0, false},
      {"malformed", "GET /a HTTP/9\r\n\r\n", 400, false},
      {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, false},
      {"head over 64 KiB", "GET /a HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 400, false},
      {"body over the limit", "POST /a HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413, false},
  };
  for (const auto& c : cases) {
    HeadReading r = readHead(c.bytes, 1000, "192.0.2.1:1");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.request.has_value(), c.request) << c.name;
  }
  HeadReading ok = readHead("POST /a/b?x=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 1000, "192.0.2.1:1");
  ASSERT_TRUE(ok.request);
  EXPECT_EQ(ok.request->path, "/a/b");
  EXPECT_EQ(ok.request->query("x"), "1");
  EXPECT_EQ(ok.request->body, "");
  EXPECT_EQ(ok.request->remoteAddr, "192.0.2.1:1");
}

TEST(Limits, ConnectionCapsMakeRoomByClosingTheLongestIdleElseCloseNewcomers) {
  testing::LogCapture log;
  // /hold keeps its connection busy until released.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  Router r;
  r.handle("/ok", [](const Request&, Response& res) { res.body = "ok"; });
  r.handle("/hold", [released](const Request&, Response& res) {
    released.wait();
    res.body = "held";
  });
  ServerOptions opts;
  opts.address = "127.0.0.1:0";
  opts.maxConnections = 3;
  opts.maxConnectionsPerPeer = 2;
  RunningServer srv(std::move(r), std::move(opts));
  ASSERT_EQ(srv.listenError, "");
  const std::string ok = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  auto connect = [&](const char* from) {
    auto c = std::make_unique<RawClient>(srv.server.port(), false, from);
    EXPECT_TRUE(c->connected()) << from;
    return c;
  };
  // Waits until the server has the request in hand, so the connection is busy.
  auto holding = [&](const char* from) {
    auto c = connect(from);
    EXPECT_TRUE(c->send(hold));
    return c;
  };

  auto idleA = connect("127.0.0.1");
  ASSERT_EQ(idleA->request(ok), 200);
  auto busyA = holding("127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the held request reaches its handler
  // Per address: the idle connection of that address makes room.
  auto thirdA = connect("127.0.0.1");
  EXPECT_EQ(thirdA->request(ok), 200) << "served past the per-address cap";
  idleA->read();
  EXPECT_TRUE(idleA->closed()) << "the idle connection was closed for it";

  // In all: the longest-idle connection of any address makes room.
  auto busyB = holding("127.0.0.2");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto c = connect("127.0.0.3");
  EXPECT_EQ(c->request(ok), 200) << "served past the total cap";
  thirdA->read();
  EXPECT_TRUE(thirdA->closed());
  ASSERT_TRUE(c->send(hold));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Every connection busy: a newcomer is closed, and that is logged once.
  for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
    auto late = connect(from);
    EXPECT_EQ(late->request(ok), 0) << from;
  }
  EXPECT_EQ(log.count("raggiunto il limite"), 1u);
  EXPECT_EQ(log.count("raggiunto il limite di connessioni aperte (3 e 2 per indirizzo)"), 1u);

  release->set_value();
  for (auto* held : {busyA.get(), busyB.get(), c.get()}) {
    held->read("held");
    EXPECT_FALSE(held->closed()) << "busy connections are never closed to make room";
  }
}

TEST(Limits, PeersAreCountedByAddressAndIPv6ByTheir64) {
  struct Case {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peerGroup(Tcp::endpoint(boost::asio::ip::make_address(c.address), 80)), c.group) << c.address;
}

TEST(Limits, FailingHandlersAndAllocationsLeaveTheServerServing) {
  testing::LogCapture log;
  Router r;
  r.handle("/ok", [](const Request&, Response& res) { res.body = "ok"; }, anyHead());
  r.handle("/std", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  r.handle("/other", [](const Request&, Response&) { throw 42; });
  ServerOptions opts;
  opts.address = "127.0.0.1:0";
  opts.maxBodyBytes = 1ull << 40;
  RunningServer srv(std::move(r), std::move(opts));
  ASSERT_EQ(srv.listenError, "");
  RawClient client(srv.server.port(), false);
  EXPECT_EQ(client.request("GET /std HTTP/1.1\r\nHost: x\r\n\r\n"), 500);
  EXPECT_EQ(client.request("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"), 500);
  EXPECT_EQ(client.request("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), 200) << "same connection";
  EXPECT_TRUE(log.contains("boom"));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A body the process cannot hold: the reader's allocation fails, that connection ends.
  rlimit before{};
  getrlimit(RLIMIT_AS, &before);
  rlimit small = before;
  small.rlim_cur = 4ull << 30;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &small), 0);
  {
    RawClient big(srv.server.port(), false);
    EXPECT_EQ(big.request("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(8ull << 30) +
                          "\r\n\r\nxxxx"),
              0);
    EXPECT_TRUE(big.closed());
  }
  setrlimit(RLIMIT_AS, &before);
  RawClient after(srv.server.port(), false);
  EXPECT_EQ(after.request("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
#endif
}

}  // namespace
}  // namespace tarvo::http

// The console tunnel over the real frame: what a browser sends right behind its upgrade
// request, in the same packet, reaches the VNC server first; refused requests get the
// route's answers as they always were.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>

#include "common/http/server.hpp"
#include "common/http/tls.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"
#include "tarvo-vncproxy/tests/fixture.hpp"
#include "tarvo-vncproxy/tunnel.hpp"

namespace tarvo::vncproxy {
namespace {

// A VNC server that takes one connection and returns the first n bytes it receives.
class FakeVnc {
 public:
  FakeVnc() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~FakeVnc() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::future<std::string> receive(size_t n) {
    return std::async(std::launch::async, [this, n] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return std::string();
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[256];
      while (got.size() < n) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      ::close(c);
      return got;
    });
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A masked binary frame from a client.
std::string clientFrame(const std::string& payload) {
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f;
  f.push_back(static_cast<char>(0x82));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  for (unsigned char m : mask) f.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Each test keeps its own PKI for its whole run: one shared by the process and torn down
// at its exit showed up as an intermittent leak under LeakSanitizer.
std::shared_ptr<http::tls::ServerContext> testServerTls(const testing::TestPki& pki) {
  http::tls::KeyPair pair;
  EXPECT_EQ(http::tls::loadKeyPair(pki.crt("server"), pki.key("server"), pair).error(), "");
  auto ctx = http::tls::newServerContext(pair, nullptr);
  EXPECT_EQ(ctx.error(), "");
  return ctx.valueOr(nullptr);
}

TEST(Tunnel, BytesSentWithTheUpgradeRequestArriveFirst) {
  testing::TestPki pki;
  auto serverTls = testServerTls(pki);
  ASSERT_NE(serverTls, nullptr);

  for (bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "tls" : "plain");
    FakeVnc vnc;
    ConsolePlan plan;
    plan.accepted = true;
    plan.vmName = "vm1";
    plan.vncAddress = vnc.address();
    http::Router r;
    r.handleUpgrade(
        "/ws", [&plan](http::Upgrade& up) { runTunnel(up, plan); },
        [](const http::Request&, http::Response& res) { http::plainError(res, 400); });
    testing::RunningServer srv(std::move(r), useTls ? serverTls : nullptr);
    ASSERT_EQ(srv.listenError, "");
    auto received = vnc.receive(10);

    testing::RawClient client(srv.server.port(), useTls);
    ASSERT_TRUE(client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                            clientFrame("hello") + clientFrame("world")));
    EXPECT_EQ(client.read("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(received.get(), "helloworld");
  }
}

class TunnelRefusal : public test::ProxyFixture {};

// The frame writes the route's refusal on its own threads: the same bytes as ever (always
// HTTP/1.1, closing), plain and TLS.
TEST_F(TunnelRefusal, RefusalsKeepTheirBytes) {
  ctx_.config.requireAuth = true;
  testing::TestPki pki;
  auto serverTls = testServerTls(pki);
  ASSERT_NE(serverTls, nullptr);
  const std::string upgrade =
      "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    std::string head;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /api/v1/vm/novnc?vmname=vm1 HTTP/1.1\r\n", "401 Unauthorized",
       "Ticket di accesso non valido o scaduto\n"},
      {"GET /api/v1/vm/novnc?vmname=vm1&token=forged HTTP/1.1\r\n", "401 Unauthorized",
       "Ticket di accesso non valido o scaduto\n"},
      {"GET /api/v1/vm/novnc HTTP/1.0\r\n", "400 Bad Request", "Missing vmname parameter\n"},
  };
  for (bool useTls : {false, true}) {
    http::Router r;
    r.handleUpgrade(
        "/api/v1/vm/novnc", [this](http::Upgrade& up) { handleNoVNC(ctx_, up); },
        [this](const http::Request& req, http::Response& res) { handleNoVNCPlain(ctx_, req, res); });
    testing::RunningServer srv(std::move(r), useTls ? serverTls : nullptr);
    ASSERT_EQ(srv.listenError, "");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(useTls ? "tls: " : "plain: ") + c.head);
      testing::RawClient client(srv.server.port(), useTls);
      ASSERT_TRUE(client.send(c.head + upgrade));
      std::string got = client.read();
      EXPECT_TRUE(client.closed());
      // The date is the one part that changes.
      size_t date = got.find("\r\nDate: ");
      ASSERT_NE(date, std::string::npos) << got;
      got.erase(date + 8, got.find("\r\n", date + 2) - date - 8);
      EXPECT_EQ(got, "HTTP/1.1 " + c.status +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: "
                         "\r\nContent-Length: " +
                         std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body);
    }
  }
}

}  // namespace
}  // namespace tarvo::vncproxy

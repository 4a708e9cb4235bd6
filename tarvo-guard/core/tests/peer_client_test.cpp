#include "tarvo-guard/core/peer_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/http/tls.hpp"
#include "common/log.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/core/tests/guard_test_util.hpp"

namespace tarvo::guard {
namespace {

using testing::literal;
using testing::logToStderr;
using testing::RunningServer;
using testing::TempDir;

const char kBootToken[] = "b00t";
const char kApiToken[] = "ap1";

// What a test peer saw of each request.
struct Seen {
  std::mutex mu;
  std::vector<http::Request> requests;
  std::set<std::string> remotes;

  void add(const http::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    remotes.insert(r.remoteAddr);
  }
  http::Request last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

http::Router recordingRouter(Seen& seen, int status = 200) {
  http::Router r;
  http::Handler h = [&seen, status](const http::Request& req, http::Response& res) {
    seen.add(req);
    res.status = status;
    res.body = "answer to " + req.path;
  };
  // As the real services do, each route checks the head before a body is read: a route
  // without a check takes only a small body.
  for (const char* p : {"/power/eco", "/power/boost", "/cluster/exec", "/api/v1/heartbeat"})
    r.handle(p, h, http::anyHead());
  return r;
}

// A listening socket on a free loopback port that never accepts by itself; a receive
// buffer size, when given, is set before the listen so accepted connections inherit it.
// -1 on failure.
int loopbackListener(uint16_t* port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if ((receiveBuffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

class PeerClientTest : public testing::PkiSuite {
 protected:

  GuardConfig config(bool tls) {
    GuardConfig cfg;
    cfg.boot_agent_auth_token_file = scratch.write("boot.token", std::string(kBootToken) + "\n");
    cfg.boot_agent_ca_file = pki->crt("ca");
    cfg.boot_agent_use_tls = tls;
    cfg.api_require_tls = tls;
    cfg.api_require_auth = true;
    return cfg;
  }

  std::shared_ptr<http::tls::ServerContext> serverTls(const std::string& leaf, bool clientCa = false) {
    http::tls::KeyPair pair;
    EXPECT_EQ(http::tls::loadKeyPair(pki->crt(leaf), pki->key(leaf), pair).error(), "");
    http::tls::CaBundle ca = http::tls::readCaBundle(pki->crt("ca"));
    return http::tls::newServerContext(pair, clientCa ? &ca : nullptr).valueOr(nullptr);
  }

  // A client whose both ports point at one test server.
  std::unique_ptr<CurlPeerClient> client(const GuardConfig& cfg, uint16_t port, std::string* log = nullptr) {
    auto c = std::make_unique<CurlPeerClient>(port, port);
    tarvo::testing::LogCapture capture;
    c->initBootAgentClient(cfg);
    c->initAPIClient(cfg, kApiToken);
    if (log) *log += capture.text();
    return c;
  }

  TempDir scratch{"tarvo-http"};
};

TEST_F(PeerClientTest, PlainHttpHeadersAndBodies) {
  Seen seen;
  RunningServer srv(recordingRouter(seen));
  GuardConfig cfg = config(false);
  std::string log;
  auto c = client(cfg, srv.server.port(), &log);
  EXPECT_EQ(c->bootScheme(), "http");
  EXPECT_EQ(c->apiScheme(), "http");
  EXPECT_NE(log.find("[SECURITY-WARNING] Comunicazione con tarvo-boot in HTTP semplice (boot_agent_use_tls=false). "
                     "Non adatto a produzione/NATO/Common Criteria.\n"),
            std::string::npos);

  HttpResult r = c->bootAgentRequest("127.0.0.1", "/power/eco");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "answer to /power/eco");
  http::Request got = seen.last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.header("Authorization"), "Bearer b00t") << "boot token sent even without TLS";

  r = c->apiPostToNodeBoot("127.0.0.1", "/cluster/exec", "{\"command\":\"x\"}");
  ASSERT_TRUE(r.ok()) << r.error();
  got = seen.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "{\"command\":\"x\"}");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Authorization"), "Bearer b00t");

  r = c->apiPost("127.0.0.1", "/api/v1/heartbeat", std::string(100000, 'h'));
  ASSERT_TRUE(r.ok()) << r.error();
  got = seen.last();
  EXPECT_EQ(got.body.size(), 100000u);
  EXPECT_EQ(got.header("Authorization"), "Bearer ap1");
  EXPECT_FALSE(got.hasHeader("Expect"));

  // Authentication off: the token was read but never sent to the master.
  cfg.api_require_auth = false;
  auto noAuth = client(cfg, srv.server.port());
  ASSERT_TRUE(noAuth->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}").ok());
  EXPECT_FALSE(seen.last().hasHeader("Authorization"));
  ASSERT_TRUE(noAuth->bootAgentRequest("127.0.0.1", "/power/boost").ok());
  EXPECT_EQ(seen.last().header("Authorization"), "Bearer b00t");

  // Statuses other than 200 are answers, not errors.
  Seen seen500;
  RunningServer failing(recordingRouter(seen500, 500));
  auto c500 = client(cfg, failing.server.port());
  r = c500->bootAgentRequest("127.0.0.1", "/power/eco");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(setNodeEcoMode(*c500, "127.0.0.1").error(), "invalid status code: 500");
}

TEST_F(PeerClientTest, HttpsTrustsOnlyTheCaAndChecksThePeerAddress) {
  Seen seen;
  RunningServer good(recordingRouter(seen), serverTls("server"));
  RunningServer noIp(recordingRouter(seen), serverTls("noip"));
  GuardConfig cfg = config(true);
  std::string log;
  auto c = client(cfg, good.server.port(), &log);
  EXPECT_EQ(c->bootScheme(), "https");
  EXPECT_NE(log.find("[INIT] Comunicazione con tarvo-boot in HTTPS, CA: " + pki->crt("ca") + "\n"), std::string::npos);
  EXPECT_EQ(log.find("mTLS"), std::string::npos);

  HttpResult r = c->bootAgentRequest("127.0.0.1", "/power/boost");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  r = c->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}");
  ASSERT_TRUE(r.ok()) << r.error();

  auto wrongPeer = client(cfg, noIp.server.port());
  r = wrongPeer->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}");
  EXPECT_FALSE(r.ok()) << "certificate without the peer's IP address";
  EXPECT_NE(r.error().find("POST \"https://127.0.0.1:" + std::to_string(noIp.server.port()) + "/api/v1/heartbeat\": "),
            std::string::npos)
      << r.error();
  EXPECT_FALSE(wrongPeer->bootAgentRequest("127.0.0.1", "/power/boost").ok());

  // A certificate from any other CA is refused, whatever the system trusts.
  GuardConfig otherCa = config(true);
  otherCa.boot_agent_ca_file = pki->crt("otherca");
  auto distrusting = client(otherCa, good.server.port());
  EXPECT_FALSE(distrusting->bootAgentRequest("127.0.0.1", "/power/boost").ok());
  EXPECT_FALSE(distrusting->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}").ok());
}

TEST_F(PeerClientTest, ClientCertificateOnlyWhenBothPathsAreSet) {
  Seen seen;
  RunningServer mtls(recordingRouter(seen), serverTls("server", true));
  GuardConfig none = config(true);
  EXPECT_FALSE(client(none, mtls.server.port())->bootAgentRequest("127.0.0.1", "/power/eco").ok());

  GuardConfig half = config(true);
  half.boot_agent_client_cert_file = pki->crt("client");
  std::string log;
  auto halfClient = client(half, mtls.server.port(), &log);
  EXPECT_EQ(log.find("mTLS"), std::string::npos) << "one path alone is silently ignored";
  EXPECT_FALSE(halfClient->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}").ok());

  GuardConfig both = half;
  both.boot_agent_client_key_file = pki->key("client");
  log.clear();
  auto c = client(both, mtls.server.port(), &log);
  EXPECT_NE(log.find("[INIT] mTLS verso tarvo-boot attivo: certificato client caricato.\n"), std::string::npos);
  // The server thread may still be logging the handshakes refused above; count only the
  // client's own lines.
  std::istringstream lines(log);
  int clientLines = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" [HTTP] ") == std::string::npos) ++clientLines;
  EXPECT_EQ(clientLines, 2) << "the API client logs nothing: " << log;
  HttpResult r = c->bootAgentRequest("127.0.0.1", "/power/eco");
  EXPECT_TRUE(r.ok()) << r.error();
  r = c->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}");
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(PeerClientTest, ConcurrentRequestsReuseConnections) {
  Seen seen;
  RunningServer srv(recordingRouter(seen), serverTls("server"));
  auto c = client(config(true), srv.server.port());
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        HttpResult r = (i % 2) ? c->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}")
                               : c->bootAgentRequest("127.0.0.1", "/power/boost");
        if (!r.ok() || r->status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(seen.count(), static_cast<size_t>(kThreads * kEach));
  // Each request over its own connection would show one client port per request.
  EXPECT_LT(seen.remotes.size(), static_cast<size_t>(kThreads * kEach) / 2);
}

TEST_F(PeerClientTest, SilentPeerAndDeadPeerComeBackAsErrors) {
  // A listener nobody accepts from: the kernel completes the connection, then nothing.
  uint16_t port = 0;
  int fd = loopbackListener(&port);
  ASSERT_GE(fd, 0);

  auto c = client(config(false), port);
  const auto t0 = std::chrono::steady_clock::now();
  HttpResult r = c->apiPost("127.0.0.1", "/api/v1/heartbeat", "{}");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // The whole exchange is bounded, not each read: a silent peer costs the limit once.
  EXPECT_LT(took, std::chrono::seconds(8));
  ::close(fd);

  // Nobody listening at all now.
  r = c->bootAgentRequest("127.0.0.1", "/power/eco");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(setNodeEcoMode(*c, "127.0.0.1").error(), "");
}

// A request given up on while the rest of its body is still queued in the kernel (the
// peer stopped reading, as behind a network cut) never reaches the peer later: the
// connection is dropped with a reset instead of being left to drain.
TEST_F(PeerClientTest, RequestGivenUpOnIsNeverDeliveredLate) {
  uint16_t port = 0;
  int fd = loopbackListener(&port, 4096);
  ASSERT_GE(fd, 0);

  auto c = client(config(false), port);
  const std::string body(8 << 20, 'x');  // more than both socket buffers hold
  HttpResult r = Error{"not answered"};
  std::thread post([&] { r = c->apiPost("127.0.0.1", "/api/v1/heartbeat", body); });
  int conn = ::accept(fd, nullptr, nullptr);  // accepted, not read until the client gave up
  post.join();
  ASSERT_GE(conn, 0);
  EXPECT_FALSE(r.ok());

  timeval limit{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t got = 0;
  int end = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    end = n < 0 ? errno : 0;
    break;
  }
  ::close(conn);
  ::close(fd);
  EXPECT_EQ(end, ECONNRESET) << "the connection was left to drain";
  // Only what the peer's own buffer had taken before; a drained connection delivers megabytes.
  EXPECT_LT(got, size_t{1} << 20);
}

TEST_F(PeerClientTest, WakeUpAgainstARefusingAgent) {
  Seen seen;
  RunningServer srv(recordingRouter(seen, 503));
  auto c = client(config(false), srv.server.port());
  FakeClock clock;
  EXPECT_EQ(wakeUpNodeToBoost(*c, "127.0.0.1", clock).error(), "timeout waking up node 127.0.0.1");
  EXPECT_EQ(seen.count(), 3u);
}

TEST_F(PeerClientTest, FatalStartUpFaults) {
  std::string missing = scratch.path("missing");
  std::string empty = scratch.write("empty.token", "\n");
  std::string junk = scratch.write("junk.pem", "-----BEGIN NOTHING-----\n");
  enum Step { kBoot, kApi };
  struct Case {
    const char* name;
    Step step;
    std::function<void(GuardConfig&)> change;
    std::string message;
  } cases[] = {
      {"boot token unreadable", kBoot, [&](GuardConfig& c) { c.boot_agent_auth_token_file = missing; },
       "[FATAL] Impossibile leggere " + missing + " (token condiviso con tarvo-boot): open " + missing +
           ": no such file or directory"},
      {"boot token empty, TLS off", kBoot,
       [&](GuardConfig& c) {
         c.boot_agent_auth_token_file = empty;
         c.boot_agent_use_tls = false;
       },
       "[FATAL] " + empty + " e' vuoto."},
      {"boot CA unreadable", kBoot, [&](GuardConfig& c) { c.boot_agent_ca_file = missing; },
       "[FATAL] boot_agent_use_tls e' attivo ma la CA " + missing + " non e' leggibile: open " + missing +
           ": no such file or directory"},
      {"boot CA without certificates", kBoot, [&](GuardConfig& c) { c.boot_agent_ca_file = junk; },
       "[FATAL] Nessun certificato valido trovato in " + junk},
      {"boot client pair unusable", kBoot,
       [&](GuardConfig& c) {
         c.boot_agent_client_cert_file = pki->crt("client");
         c.boot_agent_client_key_file = pki->key("server");
       },
       "[FATAL] Impossibile caricare il certificato client mTLS (" + pki->crt("client") + " / " + pki->key("server") +
           "): private key does not match certificate"},
      {"API CA unreadable", kApi, [&](GuardConfig& c) { c.boot_agent_ca_file = missing; },
       "[FATAL] api_require_tls e' attivo ma la CA " + missing + " non e' leggibile: open " + missing +
           ": no such file or directory"},
      {"API CA without certificates", kApi, [&](GuardConfig& c) { c.boot_agent_ca_file = junk; },
       "[FATAL] Nessun certificato valido trovato in " + junk},
      {"API client certificate missing", kApi,
       [&](GuardConfig& c) {
         c.boot_agent_client_cert_file = missing;
         c.boot_agent_client_key_file = pki->key("client");
       },
       "[FATAL] Impossibile caricare il certificato client mTLS (" + missing + " / " + pki->key("client") +
           "): open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    GuardConfig cfg = config(true);
    c.change(cfg);
    EXPECT_EXIT(
        {
          logToStderr();
          CurlPeerClient client;
          if (c.step == kBoot) {
            client.initBootAgentClient(cfg);
          } else {
            client.initAPIClient(cfg, kApiToken);
          }
        },
        ::testing::ExitedWithCode(1), literal(c.message) + "\n$")
        << c.name;
  }
}

}  // namespace
}  // namespace tarvo::guard

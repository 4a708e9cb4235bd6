#include "common/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http/tls.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"

namespace tarvo::http {
namespace {

using testing::closedByPeer;
using testing::connectTo;
using testing::curlRequest;
using testing::RunningServer;

Handler text(std::string body) {
  return [body](const Request&, Response& res) { res.body = body; };
}

TEST(Router, ExactPathsOnlyAndPlain404) {
  Router r;
  r.handle("/a", text("A"));
  r.handle("/empty", Handler{});
  r.handlePrefix("/static/", text("S"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/a", 200, "A"},        {"/a/", 404, "404 page not found\n"}, {"/ab", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"}, {"/empty", 404, "404 page not found\n"},
      {"/static/x/y", 200, "S"}, {"/static", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    Response res;
    r.dispatch(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    if (c.status == 404) {
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.headers.size(), 2u) << "no wrapper headers on 404";
    }
  }
}

TEST(Router, LabelsOnlyUnlabelledNonEmptyBodies) {
  Router r;
  r.handle("/json", [](const Request&, Response& res) { jsonReply(res, 200, "{}"); });
  r.handle("/nobody", [](const Request&, Response& res) { res.status = 204; });
  Request req;
  Response res;
  req.path = "/json";
  r.dispatch(req, res);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  req.path = "/nobody";
  res = Response{};
  r.dispatch(req, res);
  EXPECT_EQ(res.header("Content-Type"), "");
}

TEST(SplitHostPort, Forms) {
  std::string h;
  uint16_t p = 0;
  EXPECT_TRUE(splitHostPort(":8080", &h, &p));
  EXPECT_EQ(h, "");
  EXPECT_EQ(p, 8080);
  EXPECT_TRUE(splitHostPort("0.0.0.0:8082", &h, &p));
  EXPECT_EQ(h, "0.0.0.0");
  EXPECT_TRUE(splitHostPort("[::1]:1", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_FALSE(splitHostPort("8080", &h, &p));
  EXPECT_FALSE(splitHostPort("host:", &h, &p));
  EXPECT_FALSE(splitHostPort("host:99999", &h, &p));
}

TEST(Server, ServesRoutesOverTheWire) {
  Router r;
  r.handle("/echo", [](const Request& req, Response& res) {
    res.setHeader("X-Method", req.method);
    res.setHeader("X-Remote", req.remoteAddr);
    res.body = req.body + "|" + req.header("X-Test") + "|" + req.query("q");
  }, anyHead());
  RunningServer srv(std::move(r));
  ASSERT_EQ(srv.listenError, "");

  auto a = curlRequest(srv.url("/echo?q=a%20b"), "POST", {"X-Test: yes", "Content-Type: application/json"},
                       std::string(5000, 'x'));  // large enough for curl to ask 100-continue
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(5000, 'x') + "|yes|a b");
  EXPECT_NE(a.headers.find("X-Method: POST"), std::string::npos);
  EXPECT_NE(a.headers.find("X-Remote: 127.0.0.1:"), std::string::npos);
  EXPECT_NE(a.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);

  auto nf = curlRequest(srv.url("/nope"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_NE(nf.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

  auto head = curlRequest(srv.url("/echo"), "HEAD");
  EXPECT_EQ(head.error, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// A handler that defers answers later from another thread, or its deadline answers for
// it; the headers it set before returning stay, and no handler thread waits meanwhile.
TEST(Server, DeferredAnswers) {
  std::mutex mu;
  std::shared_ptr<Reply> held;
  Router r;
  r.handle("/later", [&](const Request& req, Response& res) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    Response otherwise;
    otherwise.status = 204;
    auto reply = deferAnswer(std::chrono::milliseconds(req.query("ms").empty() ? 30000 : 50), otherwise);
    ASSERT_TRUE(reply);
    std::lock_guard g(mu);
    held = reply;
  });
  r.handle("/now", text("now"));
  RunningServer srv(std::move(r));

  std::thread sender([&] {
    for (;;) {
      std::shared_ptr<Reply> reply;
      {
        std::lock_guard g(mu);
        reply = held;
      }
      if (reply) {
        // Another request is served while this one waits.
        EXPECT_EQ(curlRequest(srv.url("/now")).body, "now");
        Response res;
        res.status = 202;
        res.body = "sent";
        reply->send(res);
        reply->send(Response{});  // only the first counts
        EXPECT_TRUE(reply->done());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto a = curlRequest(srv.url("/later"));
  sender.join();
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "sent");
  EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(a.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);

  auto d = curlRequest(srv.url("/later?ms=50"));
  EXPECT_EQ(d.status, 204);
  EXPECT_NE(d.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);

  // Outside the frame nothing can answer later.
  EXPECT_EQ(deferAnswer(std::chrono::milliseconds(1), Response{}), nullptr);
}

TEST(Server, KeepsConnectionsAlive) {
  Router r;
  r.handle("/x", text("x"));
  RunningServer srv(std::move(r));
  CURL* c = curl_easy_init();
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, srv.url("/x").c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, testing::curlAppend);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    long connects = -1;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, i == 0 ? 1 : 0) << "request " << i;
  }
  curl_easy_cleanup(c);
  EXPECT_EQ(sink, "xxx");
}

TEST(Server, ListenFailureIsReturned) {
  RunningServer first{Router{}};
  ASSERT_EQ(first.listenError, "");
  std::string addr = first.hostPort();
  Server second(Router{}, ServerOptions{.address = addr, .tls = nullptr});
  EXPECT_EQ(second.listen(), "listen tcp " + addr + ": bind: Address already in use");
  Server bad(Router{}, ServerOptions{.address = "nonsense", .tls = nullptr});
  EXPECT_NE(bad.listenAndServe(), "");
}

TEST(Server, StopCutsOpenConnectionsAndNeverServesAgain) {
  // The cut request's thread outlives this test body, so its handler shares ownership.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inHandler = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  Router r;
  r.handle("/slow", [gate](const Request&, Response& res) {
    std::unique_lock lock(gate->mu);
    gate->inHandler = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
    res.body = "late";
  });
  RunningServer srv(std::move(r));
  uint16_t port = srv.server.port();

  // One connection halfway through its request headers, one inside a handler.
  int half = connectTo(port);
  ASSERT_GE(half, 0);
  std::string partial = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  ASSERT_EQ(::send(half, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  int busy = connectTo(port);
  std::string full = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(busy, full.data(), full.size(), 0), static_cast<ssize_t>(full.size()));
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->inHandler; });
  }

  srv.server.stop();
  EXPECT_TRUE(closedByPeer(half));
  ASSERT_EQ(srv.served.get(), "");  // serving ended quietly
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(closedByPeer(busy)) << "the cut request gets no answer";
  ::close(half);
  ::close(busy);

  EXPECT_LT(connectTo(port), 0) << "listener closed";
  EXPECT_EQ(srv.server.listen(), "");
  EXPECT_EQ(srv.server.serve(), "") << "a stopped server never serves again";
}

TEST(Server, ChildrenOfHandlersHoldNoServerDescriptorAndThePortCanBeTakenAgain) {
  // A detached child that outlives the server, as a command started through an exec
  // route can.
  Router r;
  r.handle("/spawn", [](const Request&, Response& res) {
    Command detached;
    detached.argv = {"sh", "-c", "setsid sleep 30 >/dev/null 2>&1 </dev/null & echo $!"};
    auto out = processRunner().run(detached);
    res.body = out.out;
  });
  auto srv = std::make_unique<RunningServer>(std::move(r));
  ASSERT_EQ(srv->listenError, "");
  uint16_t port = srv->server.port();
  auto answer = curlRequest(srv->url("/spawn"));
  ASSERT_EQ(answer.status, 200);
  pid_t child = static_cast<pid_t>(std::stol(answer.body));
  ASSERT_GT(child, 0);
  std::string fds = testing::shellOutput("ls -l /proc/" + std::to_string(child) + "/fd");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;

  srv.reset();
  ServerOptions opts;
  opts.address = "127.0.0.1:" + std::to_string(port);
  Server again(Router{}, std::move(opts));
  EXPECT_EQ(again.listen(), "") << "the child must not keep the port";
  ::kill(child, SIGKILL);
}

// ---------------------------------------------------------------- TLS profile

class TlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  std::shared_ptr<tls::ServerContext> context(bool clientCa, const std::string& cert = "server") {
    tls::KeyPair pair;
    EXPECT_EQ(tls::loadKeyPair(pki->crt(cert), pki->key(cert), pair).error(), "");
    tls::CaBundle ca = tls::readCaBundle(pki->crt("ca"));
    auto ctxMade = tls::newServerContext(pair, clientCa ? &ca : nullptr);
    EXPECT_EQ(ctxMade.error(), "");
    auto ctx = ctxMade.valueOr(nullptr);
    return ctx;
  }

  // True when an HTTP request through openssl s_client with these options got an answer.
  static bool clientGetsAnswer(const std::string& hostPort, const std::string& opts) {
    std::string cmd = "printf 'GET /ok HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                      "timeout 20 openssl s_client -quiet -connect " + hostPort + " -CAfile " +
                      pki->crt("ca") + " -verify_return_error " + opts + " 2>/dev/null";
    return testing::shellOutput(cmd).find("served-ok") != std::string::npos;
  }

  static Router okRouter() {
    Router r;
    r.handle("/ok", text("served-ok"));
    return r;
  }

  static testing::TestPki* pki;
};
testing::TestPki* TlsServer::pki = nullptr;

TEST_F(TlsServer, OnlyTls12WithListedSuitesAndGroups) {
  std::string log;
  Logger::instance().setCapture(&log);
  RunningServer srv(okRouter(), context(false));
  ASSERT_EQ(srv.listenError, "");
  struct Case {
    std::string opts;
    bool connects;
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"-tls1_2", true},
      {"-tls1_3", false},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false},
      {"-tls1_2 -cipher AES128-GCM-SHA256", false},
      {"-tls1_2 -curves P-256", true},
      {"-tls1_2 -curves X25519", false},
      {"-tls1_2 -curves P-521", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientGetsAnswer(srv.hostPort(), c.opts), c.connects) << c.opts;
  // P-384 for the key exchange; under TLS 1.2 an ECDSA certificate's own curve must be
  // offered as well, hence a server on a P-384 key.
  RunningServer srv384(okRouter(), context(false, "server384"));
  EXPECT_TRUE(clientGetsAnswer(srv384.hostPort(), "-tls1_2 -curves P-384"));
  EXPECT_FALSE(clientGetsAnswer(srv384.hostPort(), "-tls1_2 -curves P-521"));
  // The server's certificate is validated by curl too (IP in its SAN).
  auto a = curlRequest(srv.url("/ok", true), "GET", {}, "", pki->crt("ca"));
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.body, "served-ok");
  Logger::instance().setCapture(nullptr);
  EXPECT_NE(log.find("[HTTP] TLS handshake error from 127.0.0.1:"), std::string::npos) << log;
}

TEST_F(TlsServer, ClientCertificatesWhenACaIsSet) {
  std::string log;
  Logger::instance().setCapture(&log);
  {
    RunningServer mtls(okRouter(), context(true));
    EXPECT_FALSE(clientGetsAnswer(mtls.hostPort(), "-tls1_2"));
    EXPECT_FALSE(clientGetsAnswer(mtls.hostPort(), "-tls1_2 -cert " + pki->crt("strayclient") + " -key " +
                                                       pki->key("strayclient")));
    EXPECT_TRUE(clientGetsAnswer(mtls.hostPort(),
                                 "-tls1_2 -cert " + pki->crt("client") + " -key " + pki->key("client")));
  }
  {
    RunningServer open(okRouter(), context(false));
    EXPECT_TRUE(clientGetsAnswer(open.hostPort(), "-tls1_2"));
  }
  Logger::instance().setCapture(nullptr);
}

TEST_F(TlsServer, FileErrorsAreWorded) {
  tls::KeyPair pair;
  EXPECT_EQ(tls::loadKeyPair(pki->path("missing.crt"), pki->key("server"), pair).error(),
            "open " + pki->path("missing.crt") + ": no such file or directory");
  EXPECT_EQ(tls::loadKeyPair(pki->key("server"), pki->key("server"), pair).error(),
            "no certificate found in " + pki->key("server"));
  EXPECT_EQ(tls::loadKeyPair(pki->crt("server"), pki->crt("server"), pair).error(),
            "no private key found in " + pki->crt("server"));
  EXPECT_EQ(tls::loadKeyPair(pki->crt("server"), pki->key("client"), pair).error(),
            "private key does not match certificate");

  EXPECT_FALSE(tls::readCaBundle(pki->path("nope.pem")).readable());
  auto none = tls::readCaBundle(pki->key("ca"));
  EXPECT_TRUE(none.readable());
  EXPECT_TRUE(none.certs.empty());
  // A bundle of several certificates keeps them all.
  std::string both = pki->path("both.pem");
  testing::shellOutput("cat " + pki->crt("ca") + " " + pki->crt("otherca") + " > " + both);
  EXPECT_EQ(tls::readCaBundle(both).certs.size(), 2u);
}

}  // namespace
}  // namespace tarvo::http

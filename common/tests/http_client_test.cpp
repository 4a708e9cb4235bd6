#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/client.hpp"
#include "common/testing/fake_http.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"

using namespace tarvo::http;
using tarvo::Error;
using tarvo::Result;
namespace tt = tarvo::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

Router echoRouter() {
  Router r;
  r.handle("/echo", [](const Request& req, Response& res) {
    res.status = 201;
    std::string names;
    for (const auto& [n, v] : req.headers)
      if (n == "X-A" || n == "X-B" || n == "Expect") names += n + "=" + v + ";";
    res.body = req.method + "|" + names + "|" + req.body;
  }, anyHead());
  return r;
}

TEST(HttpClient, MethodsHeadersAndBodies) {
  tt::RunningServer srv(echoRouter());
  ASSERT_EQ(srv.listenError, "");
  CurlHttpClient c;
  struct Case {
    ClientRequest req;
    std::string body;
  };
  std::string big(5000, 'x');  // large enough for curl to ask 100-continue unless told not to
  for (const Case& k : std::vector<Case>{
           {{"GET", srv.url("/echo"), {{"X-B", "2"}, {"X-A", "1"}}, std::nullopt, std::nullopt}, "GET|X-B=2;X-A=1;|"},
           {{"POST", srv.url("/echo"), {}, big, std::nullopt}, "POST||" + big},
           {{"POST", srv.url("/echo"), {}, "", std::nullopt}, "POST||"},
           {{"PUT", srv.url("/echo"), {}, "p", std::nullopt}, "PUT||p"},
           {{"DELETE", srv.url("/echo"), {}, std::nullopt, std::nullopt}, "DELETE||"},
       }) {
    auto a = c.send(k.req);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 201);
    EXPECT_EQ(a->body, k.body) << k.req.method;
  }
  auto nf = c.send({"GET", srv.url("/nope"), {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
}

TEST(HttpClient, AnAnswerPastTheCapIsAnError) {
  tt::RunningServer srv(echoRouter());
  ASSERT_EQ(srv.listenError, "");
  CurlHttpClient c({.tls = {}, .maxAnswerBytes = 100});
  EXPECT_TRUE(c.send({"POST", srv.url("/echo"), {}, std::string(90, 'x'), std::nullopt}));  // "POST||" + 90 bytes
  auto big = c.send({"POST", srv.url("/echo"), {}, std::string(200, 'x'), std::nullopt});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "POST \"" + srv.url("/echo") + "\": answer larger than 100 bytes");
}

TEST(HttpClient, TransportErrorsNameMethodAndUrl) {
  CurlHttpClient c;
  // A port nothing listens on: bind one, learn it, close it.
  std::string url;
  {
    tt::RunningServer srv(echoRouter());
    url = srv.url("/x");
  }
  auto a = c.send({"POST", url, {}, "b", std::nullopt});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error(), StartsWith("POST \"" + url + "\": "));
  auto bad = c.send({"GET", "ftp://127.0.0.1/", {}, std::nullopt, std::nullopt});
  EXPECT_THAT(bad.error(), StartsWith("GET \"ftp://127.0.0.1/\": "));
}

TEST(HttpClient, UrlHostBracketsIpv6Only) {
  EXPECT_EQ(urlHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(urlHost("node-a"), "node-a");
  EXPECT_EQ(urlHost("fe80::1"), "[fe80::1]");
  EXPECT_EQ(urlHost("[::1]"), "[::1]");
}

class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new tt::TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  static std::shared_ptr<tls::ServerContext> context(const std::string& cert, bool clientCa) {
    tls::KeyPair pair;
    EXPECT_EQ(tls::loadKeyPair(pki->crt(cert), pki->key(cert), pair).error(), "");
    tls::CaBundle ca = tls::readCaBundle(pki->crt("ca"));
    auto ctxMade = tls::newServerContext(pair, clientCa ? &ca : nullptr);
    EXPECT_EQ(ctxMade.error(), "");
    auto ctx = ctxMade.valueOr(nullptr);
    return ctx;
  }
  static tt::TestPki* pki;
};
tt::TestPki* HttpClientTls::pki = nullptr;

TEST_F(HttpClientTls, SetUpErrorsAreReturned) {
  EXPECT_EQ(loadClientTls(pki->path("missing.pem")).error(),
            "CA file " + pki->path("missing.pem") + ": open " + pki->path("missing.pem") +
                ": no such file or directory");
  EXPECT_EQ(loadClientTls(pki->key("ca")).error(), "no certificate found in " + pki->key("ca"));
  EXPECT_EQ(loadClientTls(pki->crt("ca"), pki->crt("client"), pki->key("server")).error(),
            "private key does not match certificate");
  auto sys = loadClientTls("");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->ca, nullptr);
  auto full = loadClientTls(pki->crt("ca"), pki->crt("client"), pki->key("client"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->ca->certs.size(), 1u);
  EXPECT_NE(full->clientCert, nullptr);
}

TEST_F(HttpClientTls, TrustsOnlyItsCaAndPresentsItsCertificate) {
  tt::LogCapture refusedHandshakes;
  tt::RunningServer srv(echoRouter(), context("server", /*clientCa=*/true));
  ASSERT_EQ(srv.listenError, "");
  ClientRequest req{"GET", srv.url("/echo", true), {}, std::nullopt, std::nullopt};

  auto withCert = loadClientTls(pki->crt("ca"), pki->crt("client"), pki->key("client"));
  ASSERT_TRUE(withCert);
  CurlHttpClient good(ClientOptions{*withCert});
  auto a = good.send(req);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 201);
  // The second request reuses the connection (and must still work).
  EXPECT_TRUE(good.send(req));

  auto noCert = loadClientTls(pki->crt("ca"));
  ASSERT_TRUE(noCert);
  CurlHttpClient anonymous(ClientOptions{*noCert});
  EXPECT_FALSE(anonymous.send(req));

  auto otherCa = loadClientTls(pki->crt("otherca"), pki->crt("client"), pki->key("client"));
  ASSERT_TRUE(otherCa);
  CurlHttpClient wrongTrust(ClientOptions{*otherCa});
  EXPECT_FALSE(wrongTrust.send(req));

  // The system's roots do not know the test CA.
  CurlHttpClient systemRoots(ClientOptions{ClientTls{nullptr, withCert->clientCert}});
  EXPECT_FALSE(systemRoots.send(req));
}

TEST_F(HttpClientTls, ChecksTheAddressAgainstTheCertificate) {
  tt::LogCapture refusedHandshakes;
  tt::RunningServer srv(echoRouter(), context("noip", /*clientCa=*/false));
  ASSERT_EQ(srv.listenError, "");
  auto trust = loadClientTls(pki->crt("ca"));
  ASSERT_TRUE(trust);
  CurlHttpClient c(ClientOptions{*trust});
  auto a = c.send({"GET", srv.url("/echo", true), {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error(), StartsWith("GET \"" + srv.url("/echo", true) + "\": "));
}

TEST(FakeHttpClient, RecordsAndAnswers) {
  tt::FakeHttpClient f([](const ClientRequest& r) -> Result<ClientAnswer> {
    if (r.url.ends_with("/down")) return Error{"connection refused"};
    return ClientAnswer{200, "ok"};
  });
  HttpClient& c = f;
  EXPECT_EQ(c.send({"GET", "http://h/up", {}, std::nullopt, std::nullopt})->body, "ok");
  EXPECT_EQ(c.send({"POST", "http://h/down", {}, "b", std::nullopt}).error(), "connection refused");
  ASSERT_EQ(f.requests().size(), 2u);
  EXPECT_EQ(f.requests()[1].body, "b");
}

}  // namespace

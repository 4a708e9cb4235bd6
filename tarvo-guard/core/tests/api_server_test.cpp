#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/api_security.hpp"
#include "tarvo-guard/core/rest_server.hpp"
#include "tarvo-guard/core/tests/guard_test_util.hpp"

namespace tarvo::guard {
namespace {

using testing::literal;
using testing::logToStderr;
using testing::TempDir;

const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char k401Body[] = "{\"error\": \"autenticazione richiesta\"}\n";

// A table in the daemon's shape whose routes answer with their own path, so a test can see
// which handler ran. Each takes every method, so a GET reaches it too.
ApiRoutes namedRoutes() {
  ApiRoutes routes;
  for (const char* path : {"/api/v1/heartbeat", "/api/v1/vm/create", "/api/v1/storage/list", "/api/v1/iso/list"}) {
    std::string p = path;
    routes.push_back(
        {p, {}, [p](GuardContext&, const http::Request&, http::Response& res) { res.body = "handled " + p; }});
  }
  return routes;
}

http::Response call(const http::Router& r, std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.path = req.target = std::move(path);
  req.headers = std::move(headers);
  req.remoteAddr = "192.0.2.7:40001";
  http::Response res;
  r.dispatch(req, res);
  return res;
}

void expectCors(const http::Response& res) {
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
}

TEST(ApiRoutes, AuthorizationTable) {
  GuardContext ctx;
  ctx.config.api_require_auth = true;
  ctx.apiToken = kToken;
  http::Router router = buildApiRouter(ctx, namedRoutes());
  std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  } cases[] = {
      {"right token", {{"Authorization", bearer}}, true},
      {"header name in another case", {{"authorization", bearer}}, true},
      {"missing header", {}, false},
      {"lower-case scheme", {{"Authorization", std::string("bearer ") + kToken}}, false},
      {"two blanks", {{"Authorization", std::string("Bearer  ") + kToken}}, false},
      {"trailing blank", {{"Authorization", bearer + " "}}, false},
      {"wrong token", {{"Authorization", "Bearer 00"}}, false},
      {"empty token", {{"Authorization", "Bearer "}}, false},
      {"other scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, false},
  };
  for (const auto& c : cases) {
    tarvo::testing::LogCapture capture;
    http::Response res = call(router, "POST", "/api/v1/heartbeat", c.headers);
    const std::string log = capture.text();
    expectCors(res);
    if (c.passes) {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_EQ(res.body, "handled /api/v1/heartbeat") << c.name;
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_EQ(res.status, 401) << c.name;
      EXPECT_EQ(res.body, k401Body) << c.name;
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
      ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
      EXPECT_NE(log.find(" [SECURITY] Richiesta a /api/v1/heartbeat da 192.0.2.7:40001 respinta: "
                         "autenticazione non valida.\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST(ApiRoutes, EverythingPassesWithAuthenticationOff) {
  GuardContext ctx;
  ctx.config.api_require_auth = false;
  ctx.apiToken = kToken;
  http::Router router = buildApiRouter(ctx, namedRoutes());
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", "Bearer wrong"}}, {{"Authorization", "junk"}}}) {
    http::Response res = call(router, "GET", "/api/v1/storage/list", headers);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "handled /api/v1/storage/list");
  }
}

TEST(ApiRoutes, OptionsAnsweredWithoutTokenAndUnknownPathsWithoutCors) {
  GuardContext ctx;
  ctx.config.api_require_auth = true;
  ctx.apiToken = kToken;
  http::Router router = buildApiRouter(ctx, namedRoutes());
  tarvo::testing::LogCapture capture;
  for (const auto& route : namedRoutes()) {
    http::Response res = call(router, "OPTIONS", route.path);
    EXPECT_EQ(res.status, 200) << route.path;
    EXPECT_EQ(res.body, "") << route.path;
    EXPECT_EQ(res.header("Content-Type"), "") << route.path;
    expectCors(res);
  }
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", std::string("Bearer ") + kToken}}}) {
    for (const char* path : {"/api/v1/unknown", "/api/v1/heartbeat/", "/", "/api/v1/HEARTBEAT"}) {
      http::Response res = call(router, "GET", path, headers);
      EXPECT_EQ(res.status, 404) << path;
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "") << path;
    }
  }
  const std::string log = capture.text();
  EXPECT_EQ(log, "") << "neither OPTIONS nor 404 are authentication failures";
}

TEST(ApiRoutes, UnbuiltHandlerAnswers404BehindTheWrappers) {
  GuardContext ctx;
  ctx.config.api_require_auth = true;
  ctx.apiToken = kToken;
  ApiRoutes routes = namedRoutes();
  for (auto& route : routes) route.handler = nullptr;
  http::Router router = buildApiRouter(ctx, routes);
  http::Response res = call(router, "POST", "/api/v1/vm/create", {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  res = call(router, "POST", "/api/v1/vm/create");
  EXPECT_EQ(res.status, 401);
}

// ---------------------------------------------------------------- MasterWrite

class MasterWriteTest : public ::testing::Test {
 protected:
  MasterWriteTest() : ctx(dir.layout) {
    ctx.store.holdTerm(1);
    ctx.store.adoptTerm(1);
  }
  // A directory in the way of the temporary file: every write of the state fails.
  void breakTheStore() { std::filesystem::create_directory(ctx.layout.stateTmpFile()); }
  bool onDisk() { return readFile(ctx.layout.stateFile()).ok(); }

  testing::TempLayout dir{"master-write"};
  testing::LogCapture logs;
  GuardContext ctx;
};

TEST_F(MasterWriteTest, SavesUnderTheLockWhileTheRoleIsHeld) {
  http::Response res;
  {
    MasterWrite write(ctx, res);
    ASSERT_TRUE(write);
    EXPECT_FALSE(ctx.store.mu.try_lock());
    write.state().mode = "green";
    EXPECT_TRUE(write.save());
  }
  EXPECT_TRUE(ctx.store.mu.try_lock());
  ctx.store.mu.unlock();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(onDisk());
}

TEST_F(MasterWriteTest, AFailedWriteIsNeverAnsweredAsSuccess) {
  breakTheStore();
  const struct {
    SaveFailure policy;
    std::string body;
    bool logged;
  } cases[] = {
      {SaveFailure::StateError, "Error saving cluster state\n", true},
      {SaveFailure::Plain, "Internal Server Error\n", false},
  };
  for (const auto& c : cases) {
    logs.clear();
    http::Response res;
    res.body = "the success answer";
    MasterWrite write(ctx, res, c.policy);
    ASSERT_TRUE(write);
    write.state().mode = "green";
    EXPECT_FALSE(write.save());
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ctx.store.state.mode, "green");  // kept for the next write
    EXPECT_EQ(logs.contains("[MASTER-ERROR] State save error: "), c.logged) << logs.text();
  }
  EXPECT_FALSE(onDisk());
}

TEST_F(MasterWriteTest, ALostRoleWritesNothingAndUndoes) {
  http::Response refused;
  ctx.store.holdTerm(2);  // the term ended before the request took the lock
  {
    MasterWrite write(ctx, refused);
    EXPECT_FALSE(write);
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, std::string(kRoleLost) + "\n");

  ctx.store.holdTerm(1);
  http::Response res;
  MasterWrite write(ctx, res);
  ASSERT_TRUE(write);
  write.state().mode = "green";
  ctx.store.holdTerm(2);  // ... or while it held it
  bool undone = false;
  EXPECT_FALSE(write.save([&] {
    write.state().mode.clear();
    undone = true;
  }));
  EXPECT_TRUE(undone);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(ctx.store.state.mode, "");
  EXPECT_FALSE(onDisk());
}

// ---------------------------------------------------------------- initAPISecurity

class ApiSecurityTest : public testing::PkiSuite {
 protected:
  GuardConfig tlsConfig() {
    GuardConfig cfg;
    cfg.api_auth_token_file = scratch.write("api.token", std::string(kToken) + "\n");
    cfg.api_tls_cert_file = pki->crt("server");
    cfg.api_tls_key_file = pki->key("server");
    return cfg;
  }
  static std::string capture(const GuardConfig& cfg, ApiSecurity* out) {
    tarvo::testing::LogCapture log;
    *out = loadAPISecurity(cfg);
    return log.text();
  }
  TempDir scratch{"tarvo-http"};
};

TEST_F(ApiSecurityTest, FatalStartUpFaults) {
  std::string missing = scratch.path("missing");
  std::string empty = scratch.write("empty.token", " \n\t\n");
  std::string junk = scratch.write("junk.pem", "not a pem\n");
  struct Case {
    const char* name;
    std::function<void(GuardConfig&)> change;
    std::string message;
  } cases[] = {
      {"unreadable token, auth on", [&](GuardConfig& c) { c.api_auth_token_file = missing; },
       "[FATAL] api_require_auth e' attivo ma " + missing + " non e' leggibile: open " + missing +
           ": no such file or directory. Crearlo con un segreto casuale, es.: openssl rand -hex 32 > " + missing +
           " && chmod 600 " + missing},
      {"empty token, auth on", [&](GuardConfig& c) { c.api_auth_token_file = empty; },
       "[FATAL] " + empty + " e' vuoto."},
      {"empty token, auth off",
       [&](GuardConfig& c) {
         c.api_auth_token_file = empty;
         c.api_require_auth = false;
         c.api_require_tls = false;
       },
       "[FATAL] " + empty + " e' vuoto."},
      {"missing certificate", [&](GuardConfig& c) { c.api_tls_cert_file = missing; },
       "[FATAL] api_require_tls e' attivo ma certificato/chiave non validi (" + missing + " / " + pki->key("server") +
           "): open " + missing + ": no such file or directory"},
      {"certificate not PEM", [&](GuardConfig& c) { c.api_tls_cert_file = junk; },
       "[FATAL] api_require_tls e' attivo ma certificato/chiave non validi (" + junk + " / " + pki->key("server") +
           "): no certificate found in " + junk},
      {"key of another certificate", [&](GuardConfig& c) { c.api_tls_key_file = pki->key("client"); },
       "[FATAL] api_require_tls e' attivo ma certificato/chiave non validi (" + pki->crt("server") + " / " +
           pki->key("client") + "): private key does not match certificate"},
      {"client CA unreadable", [&](GuardConfig& c) { c.api_tls_client_ca_file = missing; },
       "[FATAL] Lettura CA client mTLS (" + missing + "): open " + missing + ": no such file or directory"},
      {"client CA without certificates", [&](GuardConfig& c) { c.api_tls_client_ca_file = junk; },
       "[FATAL] Nessun certificato valido trovato in " + junk},
  };
  for (const auto& c : cases) {
    GuardConfig cfg = tlsConfig();
    c.change(cfg);
    EXPECT_EXIT(
        {
          logToStderr();
          loadAPISecurity(cfg);
        },
        ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ " + literal(c.message) + "\n$")
        << c.name;
  }
}

TEST_F(ApiSecurityTest, StartUpOutcomes) {
  ApiSecurity sec;
  GuardConfig cfg = tlsConfig();
  std::string log = capture(cfg, &sec);
  EXPECT_EQ(sec.token, kToken) << "final line feed removed";
  ASSERT_TRUE(sec.tls);
  EXPECT_NE(log.find("[INIT] API REST pronta per HTTPS (TLS 1.2, suite FIPS-approved). Certificato: " +
                     pki->crt("server") + "\n"),
            std::string::npos);
  EXPECT_EQ(log.find("mTLS"), std::string::npos);

  cfg.api_tls_client_ca_file = pki->crt("ca");
  log = capture(cfg, &sec);
  EXPECT_NE(log.find("[INIT] mTLS attivo sull'API REST: i client devono presentare un certificato firmato dalla "
                     "CA configurata.\n"),
            std::string::npos);

  // Authentication off: an unreadable token is a warning; a readable one is kept silently.
  cfg = tlsConfig();
  cfg.api_require_auth = false;
  cfg.api_require_tls = false;
  log = capture(cfg, &sec);
  EXPECT_EQ(sec.token, kToken);
  EXPECT_FALSE(sec.tls);
  EXPECT_EQ(log.find("Autenticazione API REST DISATTIVATA"), std::string::npos);
  EXPECT_NE(log.find("[SECURITY-WARNING] TLS API REST DISATTIVATO (api_require_tls=false). Non adatto a "
                     "produzione/NATO/Common Criteria.\n"),
            std::string::npos);
  cfg.api_auth_token_file = scratch.path("missing");
  log = capture(cfg, &sec);
  EXPECT_EQ(sec.token, "");
  EXPECT_NE(log.find("[SECURITY-WARNING] Autenticazione API REST DISATTIVATA (api_require_auth=false). Non adatto "
                     "a produzione/NATO/Common Criteria.\n"),
            std::string::npos);
}

// ---------------------------------------------------------------- the REST server

TEST_F(ApiSecurityTest, RestServerServesHttpsAndStopsQuietly) {
  GuardContext ctx;
  ctx.config = tlsConfig();
  ctx.config.management_ip = "192.0.2.10";
  tarvo::testing::LogCapture capture;
  initAPISecurity(ctx);

  // The cut connection's thread outlives this test body, so its handler owns what it uses.
  auto entered = std::make_shared<std::promise<void>>();
  auto enteredFuture = entered->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ApiRoutes routes = namedRoutes();
  ASSERT_EQ(routes[0].path, "/api/v1/heartbeat");
  routes[0].handler = [entered, released](GuardContext&, const http::Request&, http::Response& res) {
    entered->set_value();
    released.wait();
    res.body = "too late";
  };
  RestServer server(ctx, routes, "127.0.0.1:0");
  auto running = std::async(std::launch::async, [&] { server.run(); });
  while (server.port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  auto ok = testing::curlRequest(base + "/api/v1/iso/list", "GET", {std::string("Authorization: Bearer ") + kToken},
                                 "", pki->crt("ca"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "handled /api/v1/iso/list");
  auto refused = testing::curlRequest(base + "/api/v1/iso/list", "GET", {}, "", pki->crt("ca"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, k401Body);

  // A heartbeat caught inside its handler when the term ends gets no answer.
  auto cut = std::async(std::launch::async, [&] {
    return testing::curlRequest(base + "/api/v1/heartbeat", "POST", {std::string("Authorization: Bearer ") + kToken},
                                "{}", pki->crt("ca"));
  });
  enteredFuture.wait();
  server.close();
  running.get();  // returns, and quietly: a fatal would have ended the test process
  release.set_value();
  auto cutAnswer = cut.get();
  EXPECT_NE(cutAnswer.error, "");
  EXPECT_EQ(cutAnswer.body, "");
  const std::string log = capture.text();
  EXPECT_NE(log.find("[MASTER] REST API in HTTPS su IP 192.0.2.10, porta :0 (TLS 1.2, suite FIPS-approved)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos);
}

TEST_F(ApiSecurityTest, RestServerListenFailureIsFatal) {
  testing::RunningServer occupier{http::Router{}};
  GuardContext ctx;
  ctx.config.management_ip = "192.0.2.10";
  std::string addr = occupier.hostPort();
  EXPECT_EXIT(
      {
        logToStderr();
        RestServer server(ctx, ApiRoutes{}, addr);
        server.run();
      },
      ::testing::ExitedWithCode(1),
      literal("[SECURITY-WARNING] TLS API REST DISATTIVATO (api_require_tls=false). Non adatto a "
              "produzione/NATO/Common Criteria.\n") +
          ".*" + literal("[MASTER] REST API in HTTP semplice su IP 192.0.2.10, porta :" +
                         std::to_string(occupier.server.port()) + "\n") +
          ".*" + literal("[MASTER-FATAL] HTTP server error: listen tcp " + addr + ": bind: Address already in use\n"));
}

TEST(RestServer, ClosedBeforeRunReturnsAtOnce) {
  GuardContext ctx;
  RestServer server(ctx, ApiRoutes{}, "127.0.0.1:0");
  server.close();
  tarvo::testing::LogCapture capture;
  server.run();
  const std::string log = capture.text();
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace tarvo::guard

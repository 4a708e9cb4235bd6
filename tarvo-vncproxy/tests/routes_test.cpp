#include "tarvo-vncproxy/routes.hpp"

#include <gmock/gmock.h>

#include "tarvo-vncproxy/tests/fixture.hpp"

namespace tarvo::vncproxy::test {
namespace {

using ::testing::ElementsAre;

class RoutesTest : public ProxyFixture {
 protected:
  http::Response call(const std::string& method, const std::string& target, std::optional<std::string> auth = {}) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.remoteAddr = "127.0.0.1:5555";
    if (auth) r.headers.emplace_back("Authorization", *auth);
    http::Response res;
    router_.dispatch(r, res);
    return res;
  }
  void build() { router_ = proxyRoutes(ctx_); }
  http::Router router_;
};

TEST_F(RoutesTest, BearerAndCorsTable) {
  build();
  const std::string refused = "{\"error\": \"autenticazione richiesta\"}\n";
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> auth;
    int status;
    bool logged;
  } cases[] = {
      {"no header", "GET", std::nullopt, 401, true},
      {"lower-case scheme", "GET", "bearer 7e57", 401, true},
      {"two spaces", "GET", "Bearer  7e57", 401, true},
      {"wrong token", "GET", "Bearer 7e58", 401, true},
      {"right token", "GET", "Bearer 7e57", 200, false},
      {"any method", "DELETE", "Bearer 7e57", 200, false},
      {"OPTIONS without token", "OPTIONS", std::nullopt, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    http::Response res = call(c.method, "/api/v1/vm/console-ticket?vmname=vm1", c.auth);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
    if (c.status == 401) {
      EXPECT_EQ(res.body, refused);
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(res.body, "");
    }
    if (c.logged)
      EXPECT_THAT(logLines(), ElementsAre("[SECURITY] Richiesta a /api/v1/vm/console-ticket da 127.0.0.1:5555 "
                                          "respinta: autenticazione non valida."));
    else
      EXPECT_EQ(log_.text(), "");
  }
}

TEST_F(RoutesTest, EveryProtectedRouteIsWrapped) {
  build();
  for (const char* path : {"/api/v1/vm/console-ticket", "/api/v1/vm/viewer-file", "/api/v1/network/list",
                           "/api/v1/storage/list", "/api/v1/iso/list", "/api/v1/hardware/usb",
                           "/api/v1/hardware/pci"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("GET", path).status, 401);
    http::Response pre = call("OPTIONS", path);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  }
}

// The shared inventory lists in their proxy form: any method, answered from the host's
// tools through the runner.
TEST_F(RoutesTest, InventoryListsAnswerAnyMethod) {
  build();
  for (const char* path : {"/api/v1/network/list", "/api/v1/storage/list", "/api/v1/iso/list"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      runner_.clear();
      http::Response res = call(method, path, "Bearer 7e57");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.header("Content-Type"), "application/json");
      EXPECT_FALSE(runner_.argvs().empty());
    }
  }
}

TEST_F(RoutesTest, AuthOffLetsEveryoneIn) {
  ctx_.config.requireAuth = false;
  ctx_.token.clear();
  build();
  EXPECT_EQ(call("GET", "/api/v1/vm/console-ticket?vmname=vm1").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/vm/console-ticket?vmname=vm1", "Basic x").status, 200);
}

TEST_F(RoutesTest, ConsoleAndFilesCarryNoCorsAndUnknownPathsAre404) {
  build();
  http::Response tunnel = call("GET", "/api/v1/vm/novnc?vmname=vm1");
  EXPECT_EQ(tunnel.status, 401);
  EXPECT_EQ(tunnel.body, "Ticket di accesso non valido o scaduto\n");
  EXPECT_EQ(tunnel.header("Access-Control-Allow-Origin"), "");
  put(ctx_.layout.novncDir() + "/vnc.html", "x");
  http::Response file = call("GET", "/novnc/vnc.html");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Access-Control-Allow-Origin"), "");
  for (const char* path : {"/", "/api/v1/vm/novnc/", "/api/v1/vm", "/novncx", "/api/v1/hardware"}) {
    http::Response res = call("GET", path, "Bearer 7e57");
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
}

}  // namespace
}  // namespace tarvo::vncproxy::test

#include "tarvo-boot/routes.hpp"

#include <gmock/gmock.h>

#include "tarvo-boot/tests/fixture.hpp"

namespace tarvo::boot::test {
namespace {

using ::testing::ElementsAre;

http::Request request(std::string path, std::string auth = "", bool withHeader = false) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.remoteAddr = "127.0.0.1:5555";
  if (withHeader) r.headers.emplace_back("Authorization", std::move(auth));
  return r;
}

class AuthTest : public BootFixture {
 protected:
  http::Response call(const http::Handler& h, const http::Request& req) {
    http::Response res;
    h(req, res);
    return res;
  }
  int reached = 0;
  http::Handler inner = [this](const http::Request&, http::Response& res) {
    ++reached;
    res.body = "inner";
  };
};

TEST_F(AuthTest, AuthorizationTable) {
  const std::string token = "0123abcd";
  const std::string missing = "{\"error\": \"autenticazione richiesta\"}\n";
  const std::string wrong = "{\"error\": \"token non valido\"}\n";
  struct Case {
    const char* name;
    bool withHeader;
    std::string header;
    int status;
    std::string body;
    std::string logTail;  // after "[SECURITY] Richiesta a /x da 127.0.0.1:5555 respinta: "
  } cases[] = {
      {"no header", false, "", 401, missing, "header Authorization mancante o malformato."},
      {"empty header", true, "", 401, missing, "header Authorization mancante o malformato."},
      {"lower-case scheme", true, "bearer " + token, 401, missing, "header Authorization mancante o malformato."},
      {"other scheme", true, "Basic " + token, 401, missing, "header Authorization mancante o malformato."},
      {"two spaces", true, "Bearer  " + token, 401, wrong, "token non valido."},
      {"trailing blank", true, "Bearer " + token + " ", 401, wrong, "token non valido."},
      {"prefix of token", true, "Bearer 0123", 401, wrong, "token non valido."},
      {"empty token", true, "Bearer ", 401, wrong, "token non valido."},
      {"right token", true, "Bearer " + token, 200, "inner", ""},
  };
  http::Handler h = requireBearerAuth(inner, true, token);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    reached = 0;
    http::Response res = call(h, request("/x", c.header, c.withHeader));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(reached, c.status == 200 ? 1 : 0);
    if (c.status == 401) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      EXPECT_THAT(logLines(), ElementsAre("[SECURITY] Richiesta a /x da 127.0.0.1:5555 respinta: " + c.logTail));
    } else {
      EXPECT_EQ(log_.text(), "");
    }
  }
}

TEST_F(AuthTest, AuthOffPassesEverything) {
  http::Handler h = requireBearerAuth(inner, false, "");
  EXPECT_EQ(call(h, request("/x")).body, "inner");
  EXPECT_EQ(call(h, request("/x", "Bearer whatever", true)).body, "inner");
  EXPECT_EQ(reached, 2);
}

TEST_F(AuthTest, RouterChecksTokensOnlyOnKnownPaths) {
  ctx_.token = "tok";
  http::Router routes = bootRoutes(ctx_);
  for (const char* path : {"/", "/log/vm/list/", "/local/state/", "/LOG/guard", "/nope"}) {
    SCOPED_TRACE(path);
    http::Response res;
    routes.dispatch(request(path), res);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  for (const char* path : {"/local/state", "/power/eco", "/power/boost", "/log/guard", "/log/vm", "/log/vm/list",
                           "/users/sync", "/cluster/exec"}) {
    SCOPED_TRACE(path);
    http::Request req = request(path);
    req.method = "OPTIONS";  // no CORS short cut in this agent
    http::Response res;
    routes.dispatch(req, res);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "");
  }
}

}  // namespace
}  // namespace tarvo::boot::test

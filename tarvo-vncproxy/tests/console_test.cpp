#include "tarvo-vncproxy/console.hpp"

#include <gmock/gmock.h>
#include <strings.h>

#include "common/textfmt.hpp"
#include "tarvo-vncproxy/tests/fixture.hpp"

namespace tarvo::vncproxy::test {
namespace {

using ::testing::ElementsAre;

TEST(VncDisplayTest, ParserTable) {
  struct Case {
    std::string out;
    int port;  // 0: format error
  } cases[] = {
      {"127.0.0.1:3\n", 5903},
      {":0", 5900},
      {"  \n:12\n\n", 5912},
      {"[::1]:1", 5901},
      {"0.0.0.0:59635", 65535},
      {"0.0.0.0:59636", 0},  // past the last port
      {"127.0.0.1:99999999999", 0},
      {"", 0},
      {"127.0.0.1", 0},
      {"127.0.0.1:", 0},
      {"127.0.0.1:-1", 0},
      {"127.0.0.1:+1", 0},
      {"127.0.0.1:1x", 0},
      {"127.0.0.1: 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto port = parseVncDisplay(c.out);
    if (c.port == 0) {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error(), "formato display VNC inatteso: " + tarvo::quoted(trimSpace(c.out)));
    } else {
      ASSERT_TRUE(port) << port.error();
      EXPECT_EQ(*port, c.port);
    }
  }
}

TEST(VncDisplayTest, LookupRunsVirshWithTheNameNeverAsAnOption) {
  RecordingRunner runner;
  runner.setScript([](const Command&) { return RecordingRunner::ok("127.0.0.1:7\n"); });
  for (const char* name : {"vm1", "-c", "--help"}) EXPECT_EQ(*localVNCAddress(runner, name), "127.0.0.1:5907");
  EXPECT_THAT(runner.argvs(), ElementsAre(ElementsAre("virsh", "vncdisplay", "vm1"),
                                          ElementsAre("virsh", "vncdisplay", "--domain", "-c"),
                                          ElementsAre("virsh", "vncdisplay", "--domain", "--help")));
  EXPECT_EQ(runner.calls()[0].timeout, kVirshTimeLimit);

  runner.setScript([](const Command&) { return RecordingRunner::exited(1, ""); });
  EXPECT_EQ(localVNCAddress(runner, "off").error(), "exit status 1");
  runner.setScript([](const Command&) { return RecordingRunner::ok(""); });
  EXPECT_EQ(localVNCAddress(runner, "odd").error(), "formato display VNC inatteso: \"\"");
  runner.setScript([](const Command&) { return RecordingRunner::timedOut(); });
  EXPECT_FALSE(localVNCAddress(runner, "hung"));
}

// A handshake request that passes every check; each case spoils one part.
http::Request handshake() {
  http::Request r;
  r.method = "GET";
  r.target = "/api/v1/vm/novnc?vmname=vm1&token=t";
  r.path = "/api/v1/vm/novnc";
  r.remoteAddr = "10.0.0.9:40000";
  r.headers = {{"Host", "proxy.example:8081"},
               {"Connection", "keep-alive, Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  return r;
}

void setHeader(http::Request& r, const std::string& name, std::optional<std::string> value) {
  std::erase_if(r.headers, [&](const auto& kv) { return strcasecmp(kv.first.c_str(), name.c_str()) == 0; });
  if (value) r.headers.emplace_back(name, *value);
}

TEST(UpgradeCheckTest, ChecksInOrder) {
  const std::string noWs = "websocket: the client is not using the websocket protocol: ";
  const std::string badOrigin = "websocket: request origin not allowed by Upgrader.CheckOrigin";
  const std::string badKey =
      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
      "length";
  const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  using Edit = std::function<void(http::Request&, unsigned&)>;
  auto header = [](std::string n, std::optional<std::string> v) {
    return Edit([n, v](http::Request& r, unsigned&) { setHeader(r, n, v); });
  };
  auto both = [](Edit a, Edit b) { return Edit([a, b](http::Request& r, unsigned& v) { a(r, v); b(r, v); }); };
  auto method = [](std::string m) { return Edit([m](http::Request& r, unsigned&) { r.method = m; }); };
  struct Case {
    const char* name;
    Edit edit;
    int status;
    std::string error;
    std::string subprotocol = "";
  } cases[] = {
      {"valid", header("X", "y"), 0, ""},
      {"no Connection upgrade", header("Connection", "keep-alive"), 400,
       noWs + "'upgrade' token not found in 'Connection' header"},
      {"no Upgrade websocket", header("Upgrade", "h2c"), 400, noWs + "'websocket' token not found in 'Upgrade' header"},
      {"POST", method("POST"), 405, noWs + "request method is not GET"},
      {"POST before a bad version", both(method("POST"), header("Sec-WebSocket-Version", "8")), 405,
       noWs + "request method is not GET"},
      {"Connection before method", both(method("PUT"), header("Connection", "close")), 400,
       noWs + "'upgrade' token not found in 'Connection' header"},
      {"HTTP/1.0", Edit([](http::Request&, unsigned& v) { v = 10; }), 400, noWs + "HTTP version is not 1.1"},
      {"version 8", header("Sec-WebSocket-Version", "8"), 400, badVersion},
      {"no version", header("Sec-WebSocket-Version", std::nullopt), 400, badVersion},
      {"origin of another host", header("Origin", "https://evil.example"), 403, badOrigin},
      {"origin on another port", header("Origin", "https://proxy.example:8082"), 403, badOrigin},
      {"origin with other case", header("Origin", "https://PROXY.example:8081"), 403, badOrigin},
      {"origin other scheme", header("Origin", "wss://proxy.example:8081"), 403, badOrigin},
      {"bad origin before bad key", both(header("Origin", "http://x"), header("Sec-WebSocket-Key", "short")), 403,
       badOrigin},
      {"same origin https", header("Origin", "https://proxy.example:8081"), 0, ""},
      {"same origin http", header("Origin", "http://proxy.example:8081"), 0, ""},
      {"empty origin", header("Origin", ""), 0, ""},
      {"no key", header("Sec-WebSocket-Key", std::nullopt), 400, badKey},
      {"key of 15 bytes", header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"), 400, badKey},
      {"key not base64", header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25*ZQ=="), 400, badKey},
      {"binary offered", header("Sec-WebSocket-Protocol", "chat, binary"), 0, "", "binary"},
      {"other protocols only", header("Sec-WebSocket-Protocol", "base64, Binary"), 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = handshake();
    unsigned version = 11;
    c.edit(r, version);
    UpgradeCheck got = checkUpgrade(r, version);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.subprotocol, c.subprotocol);
  }
}

class ConsoleRouteTest : public ProxyFixture {
 protected:
  http::Response ticketRoute(const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.target = "/api/v1/vm/console-ticket" + query;
    r.path = "/api/v1/vm/console-ticket";
    http::Response res;
    handleCreateConsoleTicket(ctx_, r, res);
    return res;
  }
};

TEST_F(ConsoleRouteTest, TicketRoute) {
  http::Response res = ticketRoute("?vmname=vm%201");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  ASSERT_EQ(res.body.size(), std::string(R"({"token":"","expires_in_seconds":14400})").size() + 48);
  std::string ticket = res.body.substr(10, 48);
  EXPECT_EQ(res.body, R"({"token":")" + ticket + R"(","expires_in_seconds":14400})");
  EXPECT_TRUE(ctx_.tickets->touch(ticket, "vm 1"));

  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "{\"error\": \"parametro 'vmname' mancante\"}\n"},
      {"?vmname=", 400, "{\"error\": \"parametro 'vmname' mancante\"}\n"},
      {"?vmname=a%0Ab", 400, "{\"error\": \"parametro 'vmname' non valido\"}\n"},
      {"?vmname=a%00b", 400, "{\"error\": \"parametro 'vmname' non valido\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response bad = ticketRoute(c.query);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.body, c.body);
    EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(bad.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(ctx_.tickets->size(), 1u);
}

// Control characters (NUL included) are refused before a ticket is made; anything else
// is a name, even one virsh would otherwise take for an option.
TEST_F(ConsoleRouteTest, TicketRouteVmNames) {
  struct Case {
    std::string escaped;
    int status;
  } cases[] = {
      {"a%0Ab", 400}, {"a%00b", 400}, {"x%0D", 400}, {"%09", 400}, {"del%7F", 400},
      {"-dash", 200}, {"spazio%20nome", 200}, {"%C3%BCn%C3%AF", 200}, {"a'b%22c", 200}, {"..%2Fx", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(ticketRoute("?vmname=" + c.escaped).status, c.status) << c.escaped;
}

TEST_F(ConsoleRouteTest, TicketRouteWithFailingRandomSourceAndShortLifetime) {
  ctx_.tickets = std::make_shared<TicketStore>(clock_, 90, [](unsigned char*, size_t) { return false; });
  http::Response res = ticketRoute("?vmname=vm1");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\": \"impossibile generare il ticket\"}\n");
  ctx_.tickets = std::make_shared<TicketStore>(clock_, 90);
  EXPECT_THAT(ticketRoute("?vmname=vm1").body, ::testing::EndsWith(R"(","expires_in_seconds":90})"));
}

TEST_F(ConsoleRouteTest, PlanTable) {
  auto ticket = *ctx_.tickets->generate("vm1");
  runner_.setScript([](const Command& c) {
    return c.argv.back() == "vm1" ? RecordingRunner::ok("127.0.0.1:4\n") : RecordingRunner::exited(1);
  });
  const std::string deniedLog =
      "[SECURITY] Tentativo di accesso alla console di '{}' da 10.0.0.9:40000 respinto: ticket mancante, scaduto o "
      "non valido per questa VM.";
  struct Case {
    const char* name;
    bool auth;
    std::string query;
    std::function<void(http::Request&)> edit;
    int status;  // 0: accepted
    std::string body;
    std::vector<std::string> log;
    size_t virshCalls;
  } cases[] = {
      {"accepted", true, "?vmname=vm1&token=" + ticket, nullptr, 0, "", {}, 1},
      {"no vmname", true, "?token=" + ticket, nullptr, 400, "Missing vmname parameter\n", {}, 0},
      {"vmname with a line feed", true, "?vmname=vm1%0A2026/01/01%20forged&token=" + ticket, nullptr, 400,
       "Invalid vmname parameter\n", {}, 0},
      {"vmname with NUL", true, "?vmname=vm1%00x&token=" + ticket, nullptr, 400, "Invalid vmname parameter\n", {}, 0},
      {"no ticket", true, "?vmname=vm1", nullptr, 401, "Ticket di accesso non valido o scaduto\n",
       {fmt::format(fmt::runtime(deniedLog), "vm1")}, 0},
      {"ticket of another VM", true, "?vmname=vm2&token=" + ticket, nullptr, 401,
       "Ticket di accesso non valido o scaduto\n", {fmt::format(fmt::runtime(deniedLog), "vm2")}, 0},
      {"auth off needs no ticket", false, "?vmname=vm1", nullptr, 0, "", {}, 1},
      {"auth off, no vmname", false, "", nullptr, 400, "Missing vmname parameter\n", {}, 0},
      {"VM off", false, "?vmname=off", nullptr, 404, "VM non trovata o spenta\n", {}, 1},
      {"bad origin after the lookup", true, "?vmname=vm1&token=" + ticket,
       [](http::Request& r) { setHeader(r, "Origin", "https://elsewhere"); }, 403, "Forbidden\n",
       {"[VNC-PROXY] Errore upgrade WebSocket: websocket: request origin not allowed by Upgrader.CheckOrigin"}, 1},
      {"POST", true, "?vmname=vm1&token=" + ticket, [](http::Request& r) { r.method = "POST"; }, 405,
       "Method Not Allowed\n",
       {"[VNC-PROXY] Errore upgrade WebSocket: websocket: the client is not using the websocket protocol: request "
        "method is not GET"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.config.requireAuth = c.auth;
    http::Request r = handshake();
    r.target = "/api/v1/vm/novnc" + c.query;
    if (c.edit) c.edit(r);
    log_.clear();
    size_t before = runner_.argvs().size();
    ConsolePlan p = planConsole(ctx_, r, 11);
    EXPECT_EQ(p.ok(), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(p.vmName, "vm1");
      EXPECT_EQ(p.vncAddress, "127.0.0.1:5904");
    } else {
      EXPECT_EQ(p.refusal.status, c.status);
      EXPECT_EQ(p.refusal.body, c.body);
      EXPECT_EQ(p.refusal.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(p.refusal.header("Access-Control-Allow-Origin"), "");
    }
    EXPECT_EQ(logLines(), c.log);
    EXPECT_EQ(runner_.argvs().size() - before, c.virshCalls);
  }
}

}  // namespace
}  // namespace tarvo::vncproxy::test

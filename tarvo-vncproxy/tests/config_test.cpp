#include "tarvo-vncproxy/config.hpp"

#include <gmock/gmock.h>

#include "common/json.hpp"
#include "tarvo-vncproxy/tests/fixture.hpp"

namespace tarvo::vncproxy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConfigTest : public ProxyFixture {
 protected:
  std::string load(VNCProxyConfig* cfg) { return loadVNCProxyConfig(ctx_.layout, cfg).error(); }
};

TEST_F(ConfigTest, MissingFileGivesSecureDefaultsAndWarning) {
  VNCProxyConfig cfg;
  EXPECT_EQ(load(&cfg), "");
  EXPECT_EQ(cfg.listenAddress, "0.0.0.0:8081");
  EXPECT_TRUE(cfg.tlsOn());
  EXPECT_TRUE(cfg.authOn());
  EXPECT_EQ(cfg.tlsCertFile, ctx_.layout.etcTarvo + "/pki/boot.crt");
  EXPECT_EQ(cfg.tlsKeyFile, ctx_.layout.etcTarvo + "/pki/boot.key");
  EXPECT_EQ(cfg.tlsClientCaFile, "");
  EXPECT_EQ(cfg.authTokenFile, ctx_.layout.etcTarvo + "/boot.token");
  EXPECT_EQ(cfg.ticketTtlSeconds(), 14400);
  EXPECT_EQ(cfg.viewerWaitSeconds(), 30);
  EXPECT_FALSE(cfg.viewerAcceptAnyAddress);
  const std::string path = ctx_.layout.vncproxyConfig();
  EXPECT_THAT(logLines(), ElementsAre("[INIT-WARNING] " + path +
                                          " non trovato: uso i default sicuri (TLS e autenticazione richiesti). Vedi "
                                          "vncproxy.json.example.",
                                      "[INIT] Config sicurezza: listen=0.0.0.0:8081 require_tls=true "
                                      "require_auth=true mtls=false"));
}

TEST_F(ConfigTest, ValuesNullsAndDefaults) {
  struct Case {
    std::string json;
    bool tls, auth, mtls;
    std::string listen;
    int64_t ttl;
  } cases[] = {
      {R"({"require_tls": null, "require_auth": null})", true, true, false, "0.0.0.0:8081", 14400},
      {R"({"require_tls": false, "require_auth": false, "listen_address": "", "console_ticket_ttl_seconds": 0})",
       false, false, false, "0.0.0.0:8081", 14400},
      {R"({"console_ticket_ttl_seconds": -5, "tls_client_ca_file": "/ca.pem"})", true, true, true, "0.0.0.0:8081",
       14400},
      {R"({"LISTEN_ADDRESS": "127.0.0.1:9001", "Console_Ticket_TTL_Seconds": 90, "other": [1]})", true, true, false,
       "127.0.0.1:9001", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    put(ctx_.layout.vncproxyConfig(), c.json);
    log_.clear();
    VNCProxyConfig cfg;
    ASSERT_EQ(load(&cfg), "");
    EXPECT_EQ(cfg.tlsOn(), c.tls);
    EXPECT_EQ(cfg.authOn(), c.auth);
    EXPECT_EQ(cfg.mtlsOn(), c.mtls);
    EXPECT_EQ(cfg.listenAddress, c.listen);
    EXPECT_EQ(cfg.ticketTtlSeconds(), c.ttl);
    EXPECT_THAT(logLines(), ElementsAre(fmt::format("[INIT] Config sicurezza: listen={} require_tls={} "
                                                    "require_auth={} mtls={}",
                                                    c.listen, c.tls, c.auth, c.mtls)));
  }
}

TEST_F(ConfigTest, ViewerRelaySettings) {
  struct Case {
    std::string json;
    int64_t wait;
    bool any;
  } cases[] = {
      {R"({"viewer_accept_wait_seconds": 2, "viewer_accept_any_address": true})", 2, true},
      {R"({"viewer_accept_wait_seconds": 0})", 30, false},
      {R"({"viewer_accept_wait_seconds": -4, "viewer_accept_any_address": false})", 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    put(ctx_.layout.vncproxyConfig(), c.json);
    VNCProxyConfig cfg;
    ASSERT_EQ(load(&cfg), "");
    EXPECT_EQ(cfg.viewerWaitSeconds(), c.wait);
    EXPECT_EQ(cfg.viewerAcceptAnyAddress, c.any);
  }
}

TEST_F(ConfigTest, InvalidJsonIsFatal) {
  for (const char* text : {"{nope", "", R"({"require_tls": "yes"})"}) {
    SCOPED_TRACE(text);
    put(ctx_.layout.vncproxyConfig(), text);
    VNCProxyConfig cfg;
    EXPECT_THAT(load(&cfg), HasSubstr("[FATAL] Errore di parsing JSON in " + ctx_.layout.vncproxyConfig() + ": "));
  }
}

TEST_F(ConfigTest, ExampleFileListsEveryKeyWithItsDefault) {
  auto text = readFile(std::string(TARVO_SOURCE_DIR) + "/tarvo-vncproxy/vncproxy.json.example");
  ASSERT_TRUE(text);
  VNCProxyConfig fromExample;
  ASSERT_TRUE(json::fromJson(*text, fromExample).ok());
  VNCProxyConfig defaults;
  applyDefaults(defaults, Layout{});
  defaults.consoleTicketTtlSeconds = kDefaultTicketTtlSeconds;
  defaults.viewerAcceptWaitSeconds = kDefaultViewerWaitSeconds;
  defaults.requireTls = true;
  defaults.requireAuth = true;
  EXPECT_EQ(json::toJson(fromExample), json::toJson(defaults));
  size_t keys = 0;
  for (char c : *text) keys += c == ':';
  EXPECT_EQ(keys, 11u + 1u);  // ten keys and a note, one colon inside the listen address
}

TEST_F(ConfigTest, TokenTable) {
  const std::string path = root_ + "/boot.token";
  const std::string authOff =
      "[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false). Non adatto a produzione/NATO/Common "
      "Criteria.";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: absent
    bool auth;
    std::string fatal;                // empty: no fatal
    std::string token;
    bool warning;
  } cases[] = {
      {"absent, auth on", std::nullopt, true,
       "[FATAL] require_auth e' attivo ma " + path + " non e' leggibile: open " + path + ": no such file or directory",
       "", false},
      {"absent, auth off", std::nullopt, false, "", "", true},
      {"blank, auth off", std::string(" \n\t"), false, "[FATAL] " + path + " e' vuoto.", "", false},
      {"blank, auth on", std::string(""), true, "[FATAL] " + path + " e' vuoto.", "", false},
      {"valid, auth off", std::string("  abc123\n"), false, "", "abc123", false},
      {"valid, auth on", std::string("abc123\n"), true, "", "abc123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.file) put(path, *c.file);
    log_.clear();
    VNCProxyConfig cfg;
    cfg.requireAuth = c.auth;
    cfg.authTokenFile = path;
    std::string token = "unset";
    EXPECT_EQ(loadAuthToken(cfg, &token).error(), c.fatal);
    if (c.fatal.empty()) {
      EXPECT_EQ(token, c.token);
    }
    if (c.warning) {
      EXPECT_THAT(logLines(), ElementsAre(authOff));
    } else {
      EXPECT_EQ(log_.text(), "");
    }
  }
}

}  // namespace
}  // namespace tarvo::vncproxy::test

#include "tarvo-boot/config.hpp"

#include <gmock/gmock.h>

#include "tarvo-boot/tests/fixture.hpp"

namespace tarvo::boot::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConfigTest : public BootFixture {
 protected:
  std::string load(BootConfig* cfg) { return loadBootConfig(ctx_.layout, cfg).error(); }
};

TEST_F(ConfigTest, MissingFileGivesSecureDefaultsAndWarning) {
  BootConfig cfg;
  EXPECT_EQ(load(&cfg), "");
  EXPECT_EQ(cfg.listenAddress, "0.0.0.0:8082");
  EXPECT_TRUE(cfg.tlsOn());
  EXPECT_TRUE(cfg.authOn());
  EXPECT_EQ(cfg.tlsCertFile, ctx_.layout.etcTarvo + "/pki/boot.crt");
  EXPECT_EQ(cfg.tlsKeyFile, ctx_.layout.etcTarvo + "/pki/boot.key");
  EXPECT_EQ(cfg.authTokenFile, ctx_.layout.etcTarvo + "/boot.token");
  const std::string path = ctx_.layout.bootConfig();
  EXPECT_THAT(logLines(),
              ElementsAre("[INIT-WARNING] " + path +
                              " non trovato: uso i default sicuri (TLS e autenticazione richiesti). Vedi "
                              "boot.json.example.",
                          "[INIT] Config sicurezza: listen=0.0.0.0:8082 require_tls=true require_auth=true mtls=false"));
}

TEST_F(ConfigTest, NullableBooleansAndEmptyTexts) {
  struct Case {
    std::string json;
    bool tls, auth, mtls;
    std::string listen;
  } cases[] = {
      {R"({"require_tls": null, "require_auth": null})", true, true, false, "0.0.0.0:8082"},
      {R"({"require_tls": false, "require_auth": false, "listen_address": ""})", false, false, false, "0.0.0.0:8082"},
      {R"({"REQUIRE_TLS": false, "listen_address": "127.0.0.1:9000", "tls_client_ca_file": "/ca.pem", "x": 1})",
       false, true, true, "127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    put(ctx_.layout.bootConfig(), c.json);
    log_.clear();
    BootConfig cfg;
    ASSERT_EQ(load(&cfg), "");
    EXPECT_EQ(cfg.tlsOn(), c.tls);
    EXPECT_EQ(cfg.authOn(), c.auth);
    EXPECT_EQ(cfg.mtlsOn(), c.mtls);
    EXPECT_EQ(cfg.listenAddress, c.listen);
    EXPECT_THAT(logLines(), ElementsAre(fmt::format("[INIT] Config sicurezza: listen={} require_tls={} "
                                                    "require_auth={} mtls={}",
                                                    c.listen, c.tls, c.auth, c.mtls)));
  }
}

TEST_F(ConfigTest, InvalidJsonIsFatal) {
  put(ctx_.layout.bootConfig(), "{nope");
  BootConfig cfg;
  EXPECT_THAT(load(&cfg), HasSubstr("[FATAL] Errore di parsing JSON in " + ctx_.layout.bootConfig() + ": "));
}

TEST_F(ConfigTest, TokenTable) {
  const std::string path = root_ + "/boot.token";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: absent
    bool auth;
    std::string fatalPrefix;          // empty: no fatal
    std::string token;
    bool warning;
  } cases[] = {
      {"absent, auth on", std::nullopt, true,
       "[FATAL] require_auth e' attivo ma " + path + " non e' leggibile: open " + path +
           ": no such file or directory. Crearlo con un segreto casuale, es.: openssl rand -hex 32 > " + path +
           " && chmod 600 " + path,
       "", false},
      {"absent, auth off", std::nullopt, false, "", "", true},
      {"empty, auth off", std::string(" \n"), false,
       "[FATAL] " + path + " e' vuoto. Generare un token, es.: openssl rand -hex 32 > " + path, "", false},
      {"valid, auth off", std::string("  abc123\n"), false, "", "abc123", false},
      {"valid, auth on", std::string("abc123\n"), true, "", "abc123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.file) put(path, *c.file);
    log_.clear();
    BootConfig cfg;
    cfg.requireAuth = c.auth;
    cfg.authTokenFile = path;
    std::string token = "unset";
    EXPECT_EQ(loadAuthToken(cfg, &token).error(), c.fatalPrefix);
    if (c.fatalPrefix.empty()) {
      EXPECT_EQ(token, c.token);
    }
    if (c.warning)
      EXPECT_THAT(logLines(), ElementsAre("[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false, "
                                          "nessun token configurato). Non adatto a produzione/NATO/Common Criteria."));
    else
      EXPECT_EQ(log_.text(), "");
  }
}

}  // namespace
}  // namespace tarvo::boot::test

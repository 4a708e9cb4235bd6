#include "tarvo-guard/core/api_security.hpp"

#include "common/fileutil.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

ApiSecurity loadAPISecurity(const GuardConfig& cfg) {
  ApiSecurity sec;
  const std::string& tokenFile = cfg.api_auth_token_file;
  auto token = readToken(tokenFile);
  if (!token) {
    if (cfg.apiRequireAuth())
      fatalf("[FATAL] api_require_auth e' attivo ma {} non e' leggibile: {}. Crearlo con un segreto casuale, "
             "es.: openssl rand -hex 32 > {} && chmod 600 {}",
             tokenFile, token.error(), tokenFile, tokenFile);
    logLine("[SECURITY-WARNING] Autenticazione API REST DISATTIVATA (api_require_auth=false). Non adatto a "
            "produzione/NATO/Common Criteria.");
  } else {
    if (token->empty()) fatalf("[FATAL] {} e' vuoto.", tokenFile);
    sec.token = *token;
  }

  if (!cfg.apiRequireTls()) {
    logLine("[SECURITY-WARNING] TLS API REST DISATTIVATO (api_require_tls=false). Non adatto a "
            "produzione/NATO/Common Criteria.");
    return sec;
  }

  http::tls::KeyPair pair;
  if (auto loaded = http::tls::loadKeyPair(cfg.api_tls_cert_file, cfg.api_tls_key_file, pair); !loaded)
    fatalf("[FATAL] api_require_tls e' attivo ma certificato/chiave non validi ({} / {}): {}",
           cfg.api_tls_cert_file, cfg.api_tls_key_file, loaded.error());

  std::shared_ptr<const http::tls::CaBundle> clientCa;
  if (!cfg.api_tls_client_ca_file.empty()) {
    auto loaded = http::tls::loadCaBundle(cfg.api_tls_client_ca_file, {"[FATAL] Lettura CA client mTLS ({0}): {1}",
                                                                        "[FATAL] Nessun certificato valido trovato in {0}"});
    if (!loaded) fatal(loaded.error());
    clientCa = *loaded;
  }
  auto made = http::tls::newServerContext(pair, clientCa.get());
  if (!made)
    fatalf("[FATAL] api_require_tls e' attivo ma certificato/chiave non validi ({} / {}): {}",
           cfg.api_tls_cert_file, cfg.api_tls_key_file, made.error());
  sec.tls = std::move(*made);
  if (clientCa)
    logLine("[INIT] mTLS attivo sull'API REST: i client devono presentare un certificato firmato dalla CA "
            "configurata.");
  logf("[INIT] API REST pronta per HTTPS (TLS 1.2, suite FIPS-approved). Certificato: {}", cfg.api_tls_cert_file);
  return sec;
}

void initAPISecurity(GuardContext& ctx) {
  ApiSecurity sec = loadAPISecurity(ctx.config);
  ctx.apiToken = std::move(sec.token);
  ctx.apiTls = std::move(sec.tls);
}

}  // namespace tarvo::guard

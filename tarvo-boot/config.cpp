#include "tarvo-boot/config.hpp"

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"

namespace tarvo::boot {

void applyDefaults(BootConfig& cfg, const Layout& layout) {
  if (cfg.listenAddress.empty()) cfg.listenAddress = "0.0.0.0:" + std::to_string(kBootPort);
  if (cfg.tlsCertFile.empty()) cfg.tlsCertFile = layout.hostPkiDir() + "/boot.crt";
  if (cfg.tlsKeyFile.empty()) cfg.tlsKeyFile = layout.hostPkiDir() + "/boot.key";
  if (cfg.authTokenFile.empty()) cfg.authTokenFile = layout.bootToken();
}

std::string loadBootConfig(const Layout& layout, BootConfig* out) {
  const std::string path = layout.bootConfig();
  BootConfig cfg;
  if (auto text = readFile(path)) {
    json::ParseResult r = json::fromJson(*text, cfg);
    if (!r.ok()) return fmt::format("[FATAL] Errore di parsing JSON in {}: {}", path, r.error);
  } else {
    cfg = BootConfig{};
    logf("[INIT-WARNING] {} non trovato: uso i default sicuri (TLS e autenticazione richiesti). "
         "Vedi boot.json.example.",
         path);
  }
  applyDefaults(cfg, layout);
  logf("[INIT] Config sicurezza: listen={} require_tls={} require_auth={} mtls={}", cfg.listenAddress,
       boolText(cfg.tlsOn()), boolText(cfg.authOn()), boolText(cfg.mtlsOn()));
  *out = std::move(cfg);
  return {};
}

std::string loadAuthToken(const BootConfig& cfg, std::string* token) {
  const std::string& path = cfg.authTokenFile;
  std::string err;
  auto text = readFile(path, &err);
  if (!text) {
    if (cfg.authOn())
      return fmt::format(
          "[FATAL] require_auth e' attivo ma {} non e' leggibile: {}. Crearlo con un segreto casuale, "
          "es.: openssl rand -hex 32 > {} && chmod 600 {}",
          path, err, path, path);
    logLine("[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false, nessun token configurato). "
            "Non adatto a produzione/NATO/Common Criteria.");
    token->clear();
    return {};
  }
  std::string t = trimSpace(*text);
  if (t.empty())
    return fmt::format("[FATAL] {} e' vuoto. Generare un token, es.: openssl rand -hex 32 > {}", path, path);
  *token = std::move(t);
  return {};
}

}  // namespace tarvo::boot

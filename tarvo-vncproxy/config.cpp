#include "tarvo-vncproxy/config.hpp"

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"

namespace tarvo::vncproxy {

void applyDefaults(VNCProxyConfig& cfg, const Layout& layout) {
  if (cfg.listenAddress.empty()) cfg.listenAddress = "0.0.0.0:" + std::to_string(kVncProxyPort);
  if (cfg.tlsCertFile.empty()) cfg.tlsCertFile = layout.hostCertFile();
  if (cfg.tlsKeyFile.empty()) cfg.tlsKeyFile = layout.hostKeyFile();
  if (cfg.authTokenFile.empty()) cfg.authTokenFile = layout.bootToken();
}

std::string loadVNCProxyConfig(const Layout& layout, VNCProxyConfig* out) {
  const std::string path = layout.vncproxyConfig();
  VNCProxyConfig cfg;
  if (auto text = readFile(path)) {
    json::ParseResult r = json::fromJson(*text, cfg);
    if (!r.ok()) return fmt::format("[FATAL] Errore di parsing JSON in {}: {}", path, r.error);
  } else {
    logf("[INIT-WARNING] {} non trovato: uso i default sicuri (TLS e autenticazione richiesti). "
         "Vedi vncproxy.json.example.",
         path);
  }
  applyDefaults(cfg, layout);
  logf("[INIT] Config sicurezza: listen={} require_tls={} require_auth={} mtls={}", cfg.listenAddress,
       boolText(cfg.tlsOn()), boolText(cfg.authOn()), boolText(cfg.mtlsOn()));
  *out = std::move(cfg);
  return {};
}

std::string loadAuthToken(const VNCProxyConfig& cfg, std::string* token) {
  const std::string& path = cfg.authTokenFile;
  std::string err;
  auto text = readFile(path, &err);
  if (!text) {
    if (cfg.authOn()) return fmt::format("[FATAL] require_auth e' attivo ma {} non e' leggibile: {}", path, err);
    logLine("[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false). "
            "Non adatto a produzione/NATO/Common Criteria.");
    token->clear();
    return {};
  }
  std::string t = trimSpace(*text);
  if (t.empty()) return fmt::format("[FATAL] {} e' vuoto.", path);
  *token = std::move(t);
  return {};
}

}  // namespace tarvo::vncproxy

#include "common/service_config.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/textfmt.hpp"

namespace tarvo {

void applySecurityDefaults(ServiceSecurityConfig& cfg, const Layout& layout, int port) {
  if (cfg.listenAddress.empty()) cfg.listenAddress = "0.0.0.0:" + std::to_string(port);
  if (cfg.tlsCertFile.empty()) cfg.tlsCertFile = layout.hostCertFile();
  if (cfg.tlsKeyFile.empty()) cfg.tlsKeyFile = layout.hostKeyFile();
  if (cfg.authTokenFile.empty()) cfg.authTokenFile = layout.bootToken();
}

namespace detail {

std::string configParseFatal(const std::string& path, const std::string& error) {
  return fmt::format("[FATAL] Errore di parsing JSON in {}: {}", path, error);
}

void logConfigMissing(const std::string& path, std::string_view exampleName) {
  logf("[INIT-WARNING] {} non trovato: uso i default sicuri (TLS e autenticazione richiesti). Vedi {}.", path,
       exampleName);
}

void logSecuritySummary(const ServiceSecurityConfig& cfg) {
  logf("[INIT] Config sicurezza: listen={} require_tls={} require_auth={} mtls={}", cfg.listenAddress,
       boolText(cfg.tlsOn()), boolText(cfg.authOn()), boolText(cfg.mtlsOn()));
}

}  // namespace detail

Result<void> loadServiceToken(const ServiceSecurityConfig& cfg, const TokenMessages& msgs, std::string* token) {
  const std::string& path = cfg.authTokenFile;
  auto text = readFile(path);
  if (!text) {
    if (cfg.authOn()) return Error{text.code(), msgs.unreadable(path, text.error())};
    logLine(msgs.authOff);
    token->clear();
    return {};
  }
  std::string t = trimSpace(*text);
  if (t.empty()) return Error{Code::kInvalid, msgs.empty(path)};
  *token = std::move(t);
  return {};
}

}  // namespace tarvo

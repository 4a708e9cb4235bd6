#include "tarvo-vncproxy/config.hpp"

#include <fmt/format.h>

namespace tarvo::vncproxy {

void applyDefaults(VNCProxyConfig& cfg, const Layout& layout) { applySecurityDefaults(cfg, layout, kVncProxyPort); }

Result<void> loadVNCProxyConfig(const Layout& layout, VNCProxyConfig* out) {
  return loadServiceConfig(layout.vncproxyConfig(), "vncproxy.json.example", layout, kVncProxyPort, out);
}

Result<void> loadAuthToken(const VNCProxyConfig& cfg, std::string* token) {
  static const TokenMessages msgs{
      [](const std::string& path, const std::string& err) {
        return fmt::format("[FATAL] require_auth e' attivo ma {} non e' leggibile: {}", path, err);
      },
      "[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false). "
      "Non adatto a produzione/NATO/Common Criteria.",
      [](const std::string& path) { return fmt::format("[FATAL] {} e' vuoto.", path); }};
  return loadServiceToken(cfg, msgs, token);
}

}  // namespace tarvo::vncproxy

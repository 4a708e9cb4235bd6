#include "tarvo-boot/config.hpp"

#include <fmt/format.h>

namespace tarvo::boot {

void applyDefaults(BootConfig& cfg, const Layout& layout) { applySecurityDefaults(cfg, layout, kBootPort); }

Result<void> loadBootConfig(const Layout& layout, BootConfig* out) {
  return loadServiceConfig(layout.bootConfig(), "boot.json.example", layout, kBootPort, out);
}

Result<void> loadAuthToken(const BootConfig& cfg, std::string* token) {
  static const TokenMessages msgs{
      [](const std::string& path, const std::string& err) {
        return fmt::format(
            "[FATAL] require_auth e' attivo ma {} non e' leggibile: {}. Crearlo con un segreto casuale, "
            "es.: openssl rand -hex 32 > {} && chmod 600 {}",
            path, err, path, path);
      },
      "[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false, nessun token configurato). "
      "Non adatto a produzione/NATO/Common Criteria.",
      [](const std::string& path) {
        return fmt::format("[FATAL] {} e' vuoto. Generare un token, es.: openssl rand -hex 32 > {}", path, path);
      }};
  return loadServiceToken(cfg, msgs, token);
}

}  // namespace tarvo::boot

#include "tarvo-boot/tls.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace tarvo::boot {

std::shared_ptr<http::tls::ServerContext> buildTLSConfig(const BootConfig& cfg, std::string* err) {
  http::tls::KeyPair pair;
  if (std::string e = http::tls::loadKeyPair(cfg.tlsCertFile, cfg.tlsKeyFile, pair); !e.empty()) {
    *err = fmt::format("caricamento certificato/chiave TLS ({} / {}): {}", cfg.tlsCertFile, cfg.tlsKeyFile, e);
    return nullptr;
  }
  http::tls::CaBundle ca;
  if (cfg.mtlsOn()) {
    ca = http::tls::readCaBundle(cfg.tlsClientCaFile);
    if (!ca.readable()) {
      *err = fmt::format("lettura CA client mTLS ({}): {}", cfg.tlsClientCaFile, ca.readError);
      return nullptr;
    }
    if (ca.certs.empty()) {
      *err = fmt::format("nessun certificato valido trovato in {}", cfg.tlsClientCaFile);
      return nullptr;
    }
    logLine("[INIT] mTLS attivo: i client devono presentare un certificato firmato dalla CA configurata.");
  }
  return http::tls::newServerContext(pair, cfg.mtlsOn() ? &ca : nullptr, err);
}

}  // namespace tarvo::boot

#include "tarvo-boot/tls.hpp"

#include "common/log.hpp"

namespace tarvo::boot {

Result<std::shared_ptr<http::tls::ServerContext>> buildTLSConfig(const BootConfig& cfg) {
  auto ctx = http::tls::buildServerTls(cfg.tlsCertFile, cfg.tlsKeyFile, cfg.tlsClientCaFile);
  if (ctx && cfg.mtlsOn())
    logLine("[INIT] mTLS attivo: i client devono presentare un certificato firmato dalla CA configurata.");
  return ctx;
}

}  // namespace tarvo::boot

#include "tarvo-guard/core/rest_server.hpp"

#include "common/log.hpp"

namespace tarvo::guard {

namespace {

std::string portText(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(colon);
}

}  // namespace

RestServer::RestServer(GuardContext& ctx, const ApiRoutes& routes, std::string address)
    : ctx_(ctx),
      address_(address),
      server_(buildApiRouter(ctx, routes), http::ServerOptions{.address = address, .tls = ctx.apiTls}) {}

void RestServer::run() {
  if (server_.stopped()) return;  // the term ended before its server started
  const std::string& ip = ctx_.config.management_ip;
  if (ctx_.apiTls) {
    logf("[MASTER] REST API in HTTPS su IP {}, porta {} (TLS 1.2, suite FIPS-approved)", ip, portText(address_));
  } else {
    logLine("[SECURITY-WARNING] TLS API REST DISATTIVATO (api_require_tls=false). Non adatto a "
            "produzione/NATO/Common Criteria.");
    logf("[MASTER] REST API in HTTP semplice su IP {}, porta {}", ip, portText(address_));
  }
  std::string err = server_.listenAndServe();
  if (!err.empty()) fatalf("[MASTER-FATAL] HTTP server error: {}", err);
}

void RestServer::close() { server_.stop(); }

}  // namespace tarvo::guard

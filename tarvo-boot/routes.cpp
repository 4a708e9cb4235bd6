#include "tarvo-boot/routes.hpp"

#include <openssl/crypto.h>

#include "common/log.hpp"
#include "tarvo-boot/handlers.hpp"

namespace tarvo::boot {

namespace {

bool tokenMatches(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

http::Handler requireBearerAuth(http::Handler next, bool requireAuth, std::string token) {
  return [next = std::move(next), requireAuth, token = std::move(token)](const http::Request& req,
                                                                         http::Response& res) {
    if (!requireAuth) {
      next(req, res);
      return;
    }
    static constexpr std::string_view kScheme = "Bearer ";
    const std::string auth = req.header("Authorization");
    if (auth.compare(0, kScheme.size(), kScheme) != 0) {
      logf("[SECURITY] Richiesta a {} da {} respinta: header Authorization mancante o malformato.", req.path,
           req.remoteAddr);
      http::errorReply(res, 401, R"({"error": "autenticazione richiesta"})");
      return;
    }
    if (!tokenMatches(std::string_view(auth).substr(kScheme.size()), token)) {
      logf("[SECURITY] Richiesta a {} da {} respinta: token non valido.", req.path, req.remoteAddr);
      http::errorReply(res, 401, R"({"error": "token non valido"})");
      return;
    }
    next(req, res);
  };
}

Routes bootRoutes(const BootContext& ctx) {
  using Fn = void (*)(const BootContext&, const http::Request&, http::Response&);
  const std::pair<const char*, Fn> table[] = {
      {"/local/state", handleLocalStateProxy},
      {"/power/eco", handlePowerEco},
      {"/power/boost", handlePowerBoost},
      {"/log/guard", handleLogGuard},
      {"/log/vm", handleLogVM},
      {"/log/vm/list", handleLogVMList},
      {"/users/sync", handleUserSync},
      {"/cluster/exec", handleClusterExec},
  };
  Routes routes;
  for (const auto& [path, fn] : table) {
    http::Handler h = [&ctx, fn](const http::Request& req, http::Response& res) { fn(ctx, req, res); };
    routes.emplace(path, requireBearerAuth(std::move(h), ctx.config.authOn(), ctx.token));
  }
  return routes;
}

void dispatch(const Routes& routes, const http::Request& req, http::Response& res) {
  auto it = routes.find(req.path);
  if (it == routes.end()) {
    http::errorReply(res, 404, "404 page not found");
    return;
  }
  it->second(req, res);
}

}  // namespace tarvo::boot

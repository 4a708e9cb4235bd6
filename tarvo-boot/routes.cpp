#include "tarvo-boot/routes.hpp"

#include "common/http/wrappers.hpp"
#include "tarvo-boot/handlers.hpp"
#include "tarvo-boot/metrics.hpp"

namespace tarvo::boot {

namespace {

http::BearerAuth agentAuth(bool requireAuth, std::string token) {
  http::BearerAuth auth;
  auth.required = requireAuth;
  auth.token = std::move(token);
  auth.malformedLog = "[SECURITY] Richiesta a {} da {} respinta: header Authorization mancante o malformato.";
  auth.malformedReply = R"({"error": "autenticazione richiesta"})";
  auth.wrongTokenLog = "[SECURITY] Richiesta a {} da {} respinta: token non valido.";
  auth.wrongTokenReply = R"({"error": "token non valido"})";
  return auth;
}

}  // namespace

http::Handler requireBearerAuth(http::Handler next, bool requireAuth, std::string token) {
  return http::requireBearer(agentAuth(requireAuth, std::move(token)), std::move(next));
}

http::Router bootRoutes(const BootContext& ctx) {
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
      {"/metrics", handleMetrics},
  };
  http::Router router;
  const http::BearerAuth auth = agentAuth(ctx.config.authOn(), ctx.token);
  for (const auto& [path, fn] : table) {
    http::Handler h = [&ctx, fn](const http::Request& req, http::Response& res) { fn(ctx, req, res); };
    http::Handler checked = http::requireBearer(auth, std::move(h));
    http::HeadCheck head = http::bearerHeadCheck(auth);
    router.handle(
        path,
        [p = std::string(path), checked](const http::Request& req, http::Response& res) {
          checked(req, res);
          bootMetrics().count(p, res.status);
        },
        [p = std::string(path), head](const http::Request& req, http::Response& res) {
          bool refused = head(req, res);
          if (refused) bootMetrics().count(p, res.status);
          return refused;
        });
  }
  return router;
}

}  // namespace tarvo::boot

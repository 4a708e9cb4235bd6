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

const http::Routes<const BootContext>& bootRouteTable() {
  static const http::Routes<const BootContext> table = {
      {"/local/state", {}, handleLocalStateProxy},
      {"/power/eco", {}, handlePowerEco},
      {"/power/boost", {}, handlePowerBoost},
      {"/log/guard", {}, handleLogGuard},
      {"/log/vm", {}, handleLogVM},
      {"/log/vm/list", {}, handleLogVMList},
      {"/users/sync", {"POST"}, handleUserSync},
      {"/cluster/exec", {"POST"}, handleClusterExec},
      {"/metrics", {"GET"}, handleMetrics},
  };
  return table;
}

http::Router bootRoutes(const BootContext& ctx) {
  const http::BearerAuth auth = agentAuth(ctx.config.authOn(), ctx.token);
  http::Router router;
  // Each route's guard counts what it served and refused, by path, for the agent's metrics.
  for (const auto& route : bootRouteTable()) {
    http::Guard guard;
    guard.wrap = [auth, p = route.path](http::Handler h) {
      return http::Handler([p, checked = http::requireBearer(auth, std::move(h))](const http::Request& req,
                                                                                   http::Response& res) {
        checked(req, res);
        bootMetrics().count(p, res.status);
      });
    };
    guard.check = [p = route.path, head = http::bearerHeadCheck(auth)](const http::Request& req,
                                                                       http::Response& res) {
      bool refused = head(req, res);
      if (refused) bootMetrics().count(p, res.status);
      return refused;
    };
    router.add(http::Routes<const BootContext>{route}, ctx, guard);
  }
  return router;
}

}  // namespace tarvo::boot

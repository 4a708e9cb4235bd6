#include "tarvo-guard/core/api_routes.hpp"

#include "common/http/wrappers.hpp"

namespace tarvo::guard {

namespace {

http::BearerAuth apiAuth(const GuardContext& ctx) {
  http::BearerAuth auth;
  auth.required = ctx.config.apiRequireAuth();
  auth.token = ctx.apiToken;
  return auth;
}

}  // namespace

http::Handler requireAPIAuth(const GuardContext& ctx, http::Handler next) {
  return http::requireBearer(apiAuth(ctx), std::move(next));
}

bool saveOrRefuse(GuardContext& ctx, http::Response& res) {
  if (!ctx.store.flushStateToDisk().is(Code::kRoleLost)) return true;
  http::errorReply(res, 503, kRoleLost);
  return false;
}

http::Router buildApiRouter(GuardContext& ctx, const ApiRoutes& routes) {
  http::Router router;
  for (const auto& route : routes) {
    http::Handler bound;
    if (route.handler)
      bound = [&ctx, h = route.handler](const http::Request& req, http::Response& res) { h(ctx, req, res); };
    router.handle(route.path, http::enableCORS(requireAPIAuth(ctx, std::move(bound))),
                  http::corsHeadCheck(http::bearerHeadCheck(apiAuth(ctx))));
  }
  return router;
}

}  // namespace tarvo::guard

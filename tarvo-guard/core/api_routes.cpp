#include "tarvo-guard/core/api_routes.hpp"

#include "common/http/wrappers.hpp"
#include "common/log.hpp"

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

http::Router buildApiRouter(GuardContext& ctx, const ApiRoutes& routes) {
  http::Guard guard;
  guard.wrap = [auth = apiAuth(ctx)](http::Handler h) {
    return http::enableCORS(http::requireBearer(auth, std::move(h)));
  };
  guard.check = http::corsHeadCheck(http::bearerHeadCheck(apiAuth(ctx)));
  http::Router router;
  router.add(routes, ctx, guard);
  return router;
}

MasterWrite::MasterWrite(GuardContext& ctx, http::Response& res, SaveFailure onFailure)
    : ctx_(ctx), res_(res), onFailure_(onFailure), lock_(ctx.store.mu) {
  held_ = ctx.store.holdsRole();
  if (!held_) http::errorReply(res, 503, kRoleLost);
}

bool MasterWrite::save(const std::function<void()>& undoIfRoleLost) {
  Result<void> saved = ctx_.store.flushStateToDisk();
  if (saved) return true;
  if (saved.is(Code::kRoleLost)) {
    if (undoIfRoleLost) undoIfRoleLost();
    http::errorReply(res_, 503, kRoleLost);
  } else if (onFailure_ == SaveFailure::Plain) {
    http::plainError(res_, 500);
  } else {
    logf("[MASTER-ERROR] State save error: {}", saved.error());
    http::errorReply(res_, 500, "Error saving cluster state");
  }
  return false;
}

}  // namespace tarvo::guard

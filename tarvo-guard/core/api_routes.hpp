#pragma once
// The master REST API's routes. Each module owns a table of its routes; the daemon joins
// them, and every route is served as enableCORS around requireAPIAuth around its handler.
// A route without a handler answers the plain 404 until it exists.

#include <functional>
#include <string>
#include <vector>

#include "common/http/server.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// A route's handler, called with the context of the master term serving it.
using RouteHandler = std::function<void(GuardContext&, const http::Request&, http::Response&)>;

struct ApiRoute {
  std::string path;
  // The methods the handler acts on. Not enforced by the router: the handler answers any
  // other method itself, in its own words.
  std::vector<std::string> methods;
  RouteHandler handler;
};
using ApiRoutes = std::vector<ApiRoute>;

// The bearer check with the daemon's texts; passes everything when "api_require_auth"
// is false.
http::Handler requireAPIAuth(const GuardContext& ctx, http::Handler next);

// Caller holds ctx.store.mu. Saves the state after a request's change. False, with the 503
// answer made, when this process lost the role and nothing was written; any other failed
// write was logged by the store and leaves the request's answer to the caller.
[[nodiscard]] bool saveOrRefuse(GuardContext& ctx, http::Response& res);

// A fresh router for one master term, each route's handler bound to ctx.
http::Router buildApiRouter(GuardContext& ctx, const ApiRoutes& routes);

}  // namespace tarvo::guard

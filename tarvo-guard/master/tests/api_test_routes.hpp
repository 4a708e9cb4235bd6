#pragma once
// The control routes as tests reach them: a handler's path comes from the master's own
// route table.

#include <string>

#include "common/testing/routes.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/master/cluster_exec.hpp"
#include "tarvo-guard/master/heartbeat.hpp"
#include "tarvo-guard/master/maintenance_api.hpp"
#include "tarvo-guard/master/routes.hpp"
#include "tarvo-guard/master/vm_api.hpp"

namespace tarvo::guard::testing {

using HandlerFn = void (*)(GuardContext&, const http::Request&, http::Response&);

// The handler as the master's router serves it, its method rule included.
inline http::Handler routed(HandlerFn h, GuardContext& ctx) { return tarvo::testing::routed(masterRoutes(), h, ctx); }

inline std::string pathOf(HandlerFn h) {
  for (const auto& r : masterRoutes())
    if (const HandlerFn* fn = r.handler.target<HandlerFn>(); fn && *fn == h) return r.path;
  return "/unknown";
}

}  // namespace tarvo::guard::testing

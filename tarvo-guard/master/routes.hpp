#pragma once
// The master's control routes: heartbeats, VM actions and rules, maintenance, cluster
// mode and the cluster-wide commands.

#include "tarvo-guard/core/api_routes.hpp"

namespace tarvo::guard {

const ApiRoutes& masterRoutes();

// POST /api/v1/orders/wait (order_waits.hpp): answered when the host's orders change, or
// at the end of the wait, without holding a thread meanwhile.
void handleOrderWait(GuardContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::guard

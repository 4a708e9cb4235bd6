#pragma once
// The master's control routes: heartbeats, VM actions and rules, maintenance, cluster
// mode and the cluster-wide commands.

#include "tarvo-guard/core/api_routes.hpp"

namespace tarvo::guard {

const ApiRoutes& masterRoutes();

}  // namespace tarvo::guard

#pragma once
// The agent's route table: every route behind the bearer-token wrapper, exact paths.

#include <string>

#include "common/http/message.hpp"
#include "common/http/router.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot {

// Passes the request on when authentication is off or the "Bearer " token matches in
// constant time; otherwise logs and answers 401 (two distinct bodies).
http::Handler requireBearerAuth(http::Handler next, bool requireAuth, std::string token);

// The agent's routes: the eight of the cluster and "/metrics". Without CORS, OPTIONS is a
// method like any other.
const http::Routes<const BootContext>& bootRouteTable();

// The routes, wrapped; any other path is the plain 404 without a token check.
// ctx must outlive the router.
http::Router bootRoutes(const BootContext& ctx);

}  // namespace tarvo::boot

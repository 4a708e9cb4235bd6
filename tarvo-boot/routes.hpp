#pragma once
// The agent's route table: every route behind the bearer-token wrapper, exact paths.

#include <map>
#include <string>

#include "common/http/message.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot {

// Passes the request on when authentication is off or the "Bearer " token matches in
// constant time; otherwise logs and answers 401 (two distinct bodies).
http::Handler requireBearerAuth(http::Handler next, bool requireAuth, std::string token);

using Routes = std::map<std::string, http::Handler, std::less<>>;

// The eight routes, wrapped. ctx must outlive the table.
Routes bootRoutes(const BootContext& ctx);

// Exact-path dispatch; any other path is a plain 404 without a token check.
void dispatch(const Routes& routes, const http::Request& req, http::Response& res);

}  // namespace tarvo::boot

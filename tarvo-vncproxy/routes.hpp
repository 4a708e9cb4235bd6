#pragma once
// The proxy's route table.

#include "common/http/server.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy {

inline constexpr const char* kCorsMethods = "GET, OPTIONS";

// Every route of the proxy; ctx must outlive the router.
http::Router proxyRoutes(const ProxyContext& ctx);

}  // namespace tarvo::vncproxy

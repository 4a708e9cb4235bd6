#pragma once
// The proxy's route table.

#include "common/http/router.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy {

inline constexpr const char* kCorsMethods = "GET, OPTIONS";

// Every route of the proxy. Each takes every method; the guarded ones are behind CORS and
// the bearer token, the console tunnel and the viewer's files are open.
http::Routes<const ProxyContext> proxyRouteTable(const ProxyContext& ctx);

// Every route of the proxy; ctx must outlive the router.
http::Router proxyRoutes(const ProxyContext& ctx);

}  // namespace tarvo::vncproxy

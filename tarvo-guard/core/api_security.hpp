#pragma once
// The REST API's security set-up, made once at start: the bearer token and the TLS
// server settings. Every fault here is fatal, before the daemon competes for the role.

#include <memory>
#include <string>

#include "common/http/tls.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

struct ApiSecurity {
  std::string token;                             // empty only when unreadable with auth off
  std::shared_ptr<http::tls::ServerContext> tls;  // null when TLS is off
};

// initAPISecurity on a bare configuration (config defaults applied); logs and exits 1
// on every start-up fault.
ApiSecurity loadAPISecurity(const GuardConfig& cfg);

// Fills ctx.apiToken and ctx.apiTls from ctx.config.
void initAPISecurity(GuardContext& ctx);

}  // namespace tarvo::guard

#pragma once
// The master's REST server for one master term: ":8080", the API route table, HTTPS
// with the settings of initAPISecurity (or plain HTTP), no time limits.

#include <memory>
#include <string>

#include "common/http/server.hpp"
#include "common/layout.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/election.hpp"

namespace tarvo::guard {

class RestServer : public MasterRestServer {
 public:
  // address is ":8080" in the daemon; tests pass a loopback address.
  RestServer(GuardContext& ctx, const ApiRoutes& routes,
             std::string address = ":" + std::to_string(kApiPort));

  // Logs, listens and serves until close(). Returns quietly when closed (also when
  // close() came first); any other end of serving is fatal ("[MASTER-FATAL] ...").
  void run() override;
  // Closes the listener and every open connection; requests in progress are cut.
  void close() override;

  uint16_t port() const { return server_.port(); }

 private:
  GuardContext& ctx_;
  std::string address_;
  http::Server server_;
};

}  // namespace tarvo::guard

#pragma once
// What every handler of the proxy works over: settled configuration, token, paths, the
// ticket store and the two pieces of I/O that tests replace (commands and time).

#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"
#include "tarvo-vncproxy/config.hpp"
#include "tarvo-vncproxy/relay.hpp"
#include "tarvo-vncproxy/tickets.hpp"

namespace tarvo::vncproxy {

struct ProxyContext {
  VNCProxyConfig config;  // defaults applied
  std::string token;      // empty only when authentication is off and no token file was readable
  Layout layout;
  CommandRunner* runner = nullptr;
  Clock* clock = &realClock();
  std::shared_ptr<TicketStore> tickets;
  RelayOptions relay;     // wait and address rule from the configuration
};

}  // namespace tarvo::vncproxy

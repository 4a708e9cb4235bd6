#pragma once
// Shared pieces of the proxy's tests: a temporary tree as the host, a scripted command
// runner, a fixed clock, a captured log and a ticket store on that clock.

#include <memory>

#include "common/testing/service_fixture.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy::test {

using tarvo::testing::RecordingRunner;

class ProxyFixture : public tarvo::testing::ServiceFixture<ProxyContext> {
 protected:
  ProxyFixture() : ServiceFixture("vncproxy-test") {
    ctx_.config.requireTls = false;
    ctx_.token = "7e57";
    ctx_.tickets = std::make_shared<TicketStore>(clock_, ctx_.config.ticketTtlSeconds());
  }
};

}  // namespace tarvo::vncproxy::test

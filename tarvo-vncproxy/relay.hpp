#pragma once
// The native viewer's single-use relay: a plain TCP port of its own, joined to a VM's
// local VNC port for exactly one session, released after the session or the wait.

#include <chrono>
#include <string>

#include "common/layout.hpp"
#include "common/result.hpp"

namespace tarvo::vncproxy {

struct RelayOptions {
  std::string bindAddress = "0.0.0.0";
  int firstPort = kRelayPortFirst;
  int lastPort = kRelayPortLast;
  std::chrono::seconds acceptWait{30};
  // false: only a connection from the requester's address takes the session; others
  // are closed and the relay goes on waiting.
  bool anyAddress = false;
};

// Listens on the first free port of the range (bound before it returns), then serves
// one session in the background between a client and vncAddress ("127.0.0.1:5901").
// requesterIp is the address that asked for it ("10.0.0.5", "::1"). Returns the port,
// or the error when no port of the range could be bound.
Result<int> startSingleUseVNCRelay(const RelayOptions& opt, const std::string& vncAddress, const std::string& vmName,
                                   const std::string& requesterIp);

}  // namespace tarvo::vncproxy

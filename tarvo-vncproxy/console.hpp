#pragma once
// Console access: ticket issue, the VM's VNC address, and every check a tunnel request
// passes before the WebSocket handshake is answered.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/message.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy {

// The port of a "vncdisplay" answer ("127.0.0.1:3" -> 5903, ":0" -> 5900), or the
// format error.
Result<int> parseVncDisplay(std::string_view output);

// A virsh stuck on a busy libvirtd must not hold a request thread for good.
inline constexpr std::chrono::seconds kVirshTimeLimit{20};

// "127.0.0.1:<port>" of the VM's VNC server on this host, or why not.
Result<std::string> localVNCAddress(CommandRunner& runner, const std::string& vmName);

// The WebSocket handshake as our own code checks it before the WebSocket layer answers:
// status 0 when the request may be accepted, else the HTTP status and the error text.
struct UpgradeCheck {
  int status = 0;
  std::string error;
  std::string subprotocol;  // "binary" when the client offered it, else ""
  bool ok() const { return status == 0; }
};
UpgradeCheck checkUpgrade(const http::Request& req, unsigned httpVersion);

// The route that issues tickets (behind CORS and the bearer token).
void handleCreateConsoleTicket(const ProxyContext& ctx, const http::Request& req, http::Response& res);

// Everything the tunnel route decides before the handshake. When ok() the caller
// accepts the WebSocket and joins it to vncAddress; otherwise refusal is the answer.
struct ConsolePlan {
  http::Response refusal;
  bool accepted = false;
  std::string vmName;
  std::string vncAddress;
  std::string subprotocol;
  bool ok() const { return accepted; }
};
ConsolePlan planConsole(const ProxyContext& ctx, const http::Request& req, unsigned httpVersion);

}  // namespace tarvo::vncproxy

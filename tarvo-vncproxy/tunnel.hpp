#pragma once
// The console tunnel: a WebSocket from the browser joined to the VM's VNC port.

#include "common/http/server.hpp"
#include "tarvo-vncproxy/console.hpp"

namespace tarvo::vncproxy {

// Size of one read from the VNC server, and so the largest message sent to the browser.
inline constexpr size_t kVncReadBytes = 32768;

// Accepts the WebSocket on an upgraded connection whose request passed planConsole and
// joins it to plan.vncAddress. Returns when both directions have ended.
void runTunnel(http::Upgrade& up, const ConsolePlan& plan);

// The upgrade route: plans, answers refusals itself, then runs the tunnel.
void handleNoVNC(const ProxyContext& ctx, http::Upgrade& up);

// The same route for requests that do not ask for an upgrade: always a refusal.
void handleNoVNCPlain(const ProxyContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::vncproxy

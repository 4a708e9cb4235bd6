#pragma once
// The proxy's configuration file and access token, read once at start.

#include <cstdint>
#include <string>

#include "common/layout.hpp"
#include "common/service_config.hpp"

namespace tarvo::vncproxy {

inline constexpr int64_t kDefaultTicketTtlSeconds = 14400;
inline constexpr int64_t kDefaultViewerWaitSeconds = 30;

// The shared security settings, then the proxy's own.
struct VNCProxyConfig : ServiceSecurityConfig {
  int64_t consoleTicketTtlSeconds = 0;  // 0 or less: kDefaultTicketTtlSeconds
  // How long a native viewer relay waits for its one connection; 0 or less: 30 s.
  int64_t viewerAcceptWaitSeconds = 0;
  // false: a relay serves only the address that asked for the viewer file. true: the
  // first connection from anywhere (a front end asking on behalf of its users).
  bool viewerAcceptAnyAddress = false;

  static void fields(auto& s, auto& v) {
    ServiceSecurityConfig::fields(s, v);
    v("console_ticket_ttl_seconds", s.consoleTicketTtlSeconds);
    v("viewer_accept_wait_seconds", s.viewerAcceptWaitSeconds);
    v("viewer_accept_any_address", s.viewerAcceptAnyAddress);
  }

  int64_t ticketTtlSeconds() const {
    return consoleTicketTtlSeconds > 0 ? consoleTicketTtlSeconds : kDefaultTicketTtlSeconds;
  }
  int64_t viewerWaitSeconds() const {
    return viewerAcceptWaitSeconds > 0 ? viewerAcceptWaitSeconds : kDefaultViewerWaitSeconds;
  }
};

// Fills every empty text with its default.
void applyDefaults(VNCProxyConfig& cfg, const Layout& layout);

// Reads the configuration file, logging the warning or the summary line. The error is
// the fatal message when the file is not valid JSON.
Result<void> loadVNCProxyConfig(const Layout& layout, VNCProxyConfig* out);

// Reads the bearer token into *token (empty when authentication is off and the file is
// unreadable). The error is the fatal message.
Result<void> loadAuthToken(const VNCProxyConfig& cfg, std::string* token);

}  // namespace tarvo::vncproxy

#pragma once
// The proxy's configuration file and access token, read once at start.

#include <cstdint>
#include <optional>
#include <string>

#include "common/layout.hpp"

namespace tarvo::vncproxy {

inline bool boolOrDefault(const std::optional<bool>& v, bool def) { return v.value_or(def); }

inline constexpr int64_t kDefaultTicketTtlSeconds = 14400;

struct VNCProxyConfig {
  std::string listenAddress;
  std::optional<bool> requireTls;   // absent or null: true
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsClientCaFile;      // empty: no client certificates asked for
  std::optional<bool> requireAuth;  // absent or null: true
  std::string authTokenFile;
  int64_t consoleTicketTtlSeconds = 0;  // 0 or less: kDefaultTicketTtlSeconds

  static void fields(auto& s, auto& v) {
    v("listen_address", s.listenAddress);
    v("require_tls", s.requireTls);
    v("tls_cert_file", s.tlsCertFile);
    v("tls_key_file", s.tlsKeyFile);
    v("tls_client_ca_file", s.tlsClientCaFile);
    v("require_auth", s.requireAuth);
    v("auth_token_file", s.authTokenFile);
    v("console_ticket_ttl_seconds", s.consoleTicketTtlSeconds);
  }

  bool tlsOn() const { return boolOrDefault(requireTls, true); }
  bool authOn() const { return boolOrDefault(requireAuth, true); }
  bool mtlsOn() const { return !tlsClientCaFile.empty(); }
  int64_t ticketTtlSeconds() const {
    return consoleTicketTtlSeconds > 0 ? consoleTicketTtlSeconds : kDefaultTicketTtlSeconds;
  }
};

// Fills every empty text with its default.
void applyDefaults(VNCProxyConfig& cfg, const Layout& layout);

// Reads the configuration file, logging the warning or the summary line. Returns the
// fatal message when the file is not valid JSON, else an empty string.
std::string loadVNCProxyConfig(const Layout& layout, VNCProxyConfig* out);

// Reads the bearer token into *token (empty when authentication is off and the file is
// unreadable). Returns the fatal message, or an empty string.
std::string loadAuthToken(const VNCProxyConfig& cfg, std::string* token);

}  // namespace tarvo::vncproxy

#pragma once
// The security settings the boot agent and the console proxy share, and their loader:
// one JSON file read once at start, then the bearer token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/layout.hpp"

namespace tarvo {

struct ServiceSecurityConfig {
  std::string listenAddress;
  std::optional<bool> requireTls;   // absent or null: true
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsClientCaFile;      // empty: no client certificates asked for
  std::optional<bool> requireAuth;  // absent or null: true
  std::string authTokenFile;

  static void fields(auto& s, auto& v) {
    v("listen_address", s.listenAddress);
    v("require_tls", s.requireTls);
    v("tls_cert_file", s.tlsCertFile);
    v("tls_key_file", s.tlsKeyFile);
    v("tls_client_ca_file", s.tlsClientCaFile);
    v("require_auth", s.requireAuth);
    v("auth_token_file", s.authTokenFile);
  }

  bool tlsOn() const { return requireTls.value_or(true); }
  bool authOn() const { return requireAuth.value_or(true); }
  bool mtlsOn() const { return !tlsClientCaFile.empty(); }
};

// Fills every empty text with its default: every address on port, the host's
// certificate and key, the cluster's boot token.
void applySecurityDefaults(ServiceSecurityConfig& cfg, const Layout& layout, int port);

namespace detail {
std::string configParseFatal(const std::string& path, const std::string& error);
void logConfigMissing(const std::string& path, std::string_view exampleName);
void logSecuritySummary(const ServiceSecurityConfig& cfg);
}  // namespace detail

// Reads the configuration file at path into *out (a ServiceSecurityConfig with the
// service's own keys after the shared ones), logging the warning that names the example
// file when it is missing, or the summary line. The error is the fatal message when the
// file is not valid JSON.
template <class Config>
Result<void> loadServiceConfig(const std::string& path, std::string_view exampleName, const Layout& layout,
                              int port, Config* out) {
  Config cfg;
  if (auto text = readFile(path)) {
    json::ParseResult r = json::fromJson(*text, cfg);
    if (!r.ok()) return Error{Code::kInvalid, detail::configParseFatal(path, r.error)};
  } else {
    detail::logConfigMissing(path, exampleName);
  }
  applySecurityDefaults(cfg, layout, port);
  detail::logSecuritySummary(cfg);
  *out = std::move(cfg);
  return {};
}

// Each service's own words for a token it cannot use.
struct TokenMessages {
  std::function<std::string(const std::string& path, const std::string& error)> unreadable;
  std::string authOff;  // logged when the file is unreadable and authentication is off
  std::function<std::string(const std::string& path)> empty;
};

// Reads the bearer token into *token (empty when authentication is off and the file is
// unreadable). The error is the fatal message.
Result<void> loadServiceToken(const ServiceSecurityConfig& cfg, const TokenMessages& msgs, std::string* token);

}  // namespace tarvo

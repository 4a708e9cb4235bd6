#pragma once
// The agent's configuration file and access token, read once at start.

#include <string>

#include "common/layout.hpp"
#include "common/service_config.hpp"

namespace tarvo::boot {

using BootConfig = ServiceSecurityConfig;

// Fills every empty text with its default.
void applyDefaults(BootConfig& cfg, const Layout& layout);

// Reads the configuration file, logging the warning or the summary line. The error is
// the fatal message when the file is not valid JSON.
Result<void> loadBootConfig(const Layout& layout, BootConfig* out);

// Reads the bearer token into *token (empty when authentication is off and the file
// is unreadable). The error is the fatal message.
Result<void> loadAuthToken(const BootConfig& cfg, std::string* token);

}  // namespace tarvo::boot

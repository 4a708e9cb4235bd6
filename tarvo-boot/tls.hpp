#pragma once
// The agent's TLS server settings: the system's one profile with the agent's own files.

#include <memory>
#include <string>

#include "common/http/tls.hpp"
#include "tarvo-boot/config.hpp"

namespace tarvo::boot {

// Null with *err set when the key pair or the client CA bundle is unusable.
std::shared_ptr<http::tls::ServerContext> buildTLSConfig(const BootConfig& cfg, std::string* err);

}  // namespace tarvo::boot

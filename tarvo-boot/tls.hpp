#pragma once
// The agent's TLS server settings: the system's one profile with the agent's own files.

#include <memory>
#include <string>

#include "common/http/tls.hpp"
#include "tarvo-boot/config.hpp"

namespace tarvo::boot {

// The error when the key pair or the client CA bundle is unusable.
Result<std::shared_ptr<http::tls::ServerContext>> buildTLSConfig(const BootConfig& cfg);

}  // namespace tarvo::boot

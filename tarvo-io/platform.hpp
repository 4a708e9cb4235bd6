#pragma once
// The hypervisor settings an imported VM's definition follows: the same keys of the
// daemon's configuration file that created VMs follow.

#include <string>

#include "tarvo-io/definition.hpp"

namespace tarvo::io {

// Settings absent from the text (or a text that does not parse) leave the defaults.
DomainPlatform platformFromConfig(const std::string& guardJson);

}  // namespace tarvo::io

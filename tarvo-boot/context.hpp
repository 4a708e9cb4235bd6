#pragma once
// What every handler of the agent works over: settled configuration, paths, and the
// two pieces of I/O that tests replace (commands and time).

#include <string>

#include "common/clock.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"
#include "tarvo-boot/config.hpp"

namespace tarvo::boot {

struct BootContext {
  BootConfig config;  // defaults applied
  std::string token;  // empty only when authentication is off and no token file was readable
  Layout layout;
  CommandRunner* runner = nullptr;
  Clock* clock = &realClock();
  std::string hostName;  // names the storage probe file; empty when unknown
};

}  // namespace tarvo::boot

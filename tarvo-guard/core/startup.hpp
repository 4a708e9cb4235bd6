#pragma once
// Start-up steps between the configuration and the election.

#include <string>

#include "common/clock.hpp"
#include "common/layout.hpp"

namespace tarvo::guard {

// Returns once the shared storage's definition directory exists, testing every 3 seconds.
void waitForSharedStorage(const Layout& layout, Clock& clock);

// Creates the scores directory (0777 before umask); a failure is left to the writers.
void prepareScoresDir(const Layout& layout);

}  // namespace tarvo::guard

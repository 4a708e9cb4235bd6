#pragma once
// What the worker's units share: the state file as a cycle reads it, virsh runs, and the
// names that may become file names.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/state_store.hpp"

namespace tarvo::guard {

// A name usable as a file name under the definition directory.
bool safeVmFileName(const std::string& name);

// The cluster state file at the layout's path, as each unit reads it on its own.
StateFileRead readClusterState(const GuardContext& ctx);

// virsh with its standard error merged into its output.
CommandResult runVirsh(GuardContext& ctx, std::vector<std::string> argv,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace tarvo::guard

#include "tarvo-guard/worker/support.hpp"

#include "common/validate.hpp"

namespace tarvo::guard {

bool safeVmFileName(const std::string& name) { return validate::vmName(name).ok(); }

StateFileRead readClusterState(const GuardContext& ctx) { return readStateFile(ctx.layout.stateFile()); }

CommandResult runVirsh(GuardContext& ctx, std::vector<std::string> argv,
                       std::optional<std::chrono::milliseconds> timeout) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.mergeOutput = true;
  cmd.timeout = timeout;
  return ctx.runner->run(cmd);
}

}  // namespace tarvo::guard

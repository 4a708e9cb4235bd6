#include <unistd.h>

#include <iostream>

#include "common/cli.hpp"
#include "common/fileutil.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"
#include "common/uuid.hpp"
#include "common/virt/platform.hpp"
#include "tarvo-io/tool.hpp"

int main(int argc, char** argv) {
  tarvo::ignoreSigpipe();
  if (tarvo::printVersionIfAsked(argc, argv, "tarvo-io")) return 0;
  const tarvo::Layout& layout = tarvo::defaultLayout();
  tarvo::io::IoEnv env{layout, tarvo::processRunner(), std::cin, std::cout, std::cerr};
  env.showProgress = ::isatty(STDERR_FILENO) == 1;
  env.newUuid = [] { return tarvo::newUuidV4(); };
  env.hostName = [] { return tarvo::hostName().valueOr(""); };
  if (auto cfg = tarvo::readFile(layout.guardConfig())) env.platform = tarvo::virt::platformFromConfig(*cfg);
  return tarvo::io::runIo(std::vector<std::string>(argv + 1, argv + argc), env);
}

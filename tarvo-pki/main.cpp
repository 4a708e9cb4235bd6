#include <iostream>

#include "common/cli.hpp"
#include "common/clock.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"
#include "tarvo-pki/cli.hpp"

int main(int argc, char** argv) {
  tarvo::ignoreSigpipe();
  if (tarvo::printVersionIfAsked(argc, argv, "tarvo-pki")) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvo::pki::PkiEnv env{tarvo::defaultLayout(), tarvo::processRunner(), std::cout, std::cerr,
                         tarvo::realClock().unixNow()};
  return tarvo::pki::runPki(args, env);
}

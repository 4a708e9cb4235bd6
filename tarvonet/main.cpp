#include <iostream>

#include "common/cli.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"
#include "tarvonet/cli.hpp"

int main(int argc, char** argv) {
  tarvo::ignoreSigpipe();
  if (tarvo::printVersionIfAsked(argc, argv, "tarvonet")) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvo::net::NetEnv env{tarvo::defaultLayout(), tarvo::processRunner(), std::cout, std::cerr,
                         [] { return tarvo::net::readInterfaces(); }};
  return tarvo::net::runTarvonet(args, env);
}

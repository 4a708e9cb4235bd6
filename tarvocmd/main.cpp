// tarvocmd: cluster-wide commands and user sync through the hosts' boot agents.

#include <iostream>

#include "common/cli.hpp"
#include "common/process.hpp"
#include "tarvocmd/tool.hpp"

int main(int argc, char** argv) {
  tarvo::ignoreSigpipe();
  if (tarvo::printVersionIfAsked(argc, argv, "tarvocmd")) return 0;
  tarvo::cmd::CmdEnv env{tarvo::defaultLayout(), tarvo::processRunner(), std::cout, std::cerr, {}};
  env.makeClient = [](const tarvo::http::ClientOptions& opts) {
    return std::make_shared<tarvo::http::CurlHttpClient>(opts);
  };
  return tarvo::cmd::runTarvocmd(std::vector<std::string>(argv + 1, argv + argc), env);
}

// tarvo: the operator's entry point; `tarvo status` first.

#include <chrono>
#include <iostream>
#include <thread>

#include "common/cli.hpp"
#include "common/process.hpp"
#include "tarvo/status.hpp"

int main(int argc, char** argv) {
  tarvo::ignoreSigpipe();
  if (tarvo::printVersionIfAsked(argc, argv, "tarvo")) return 0;
  tarvo::admin::TarvoEnv env{tarvo::defaultLayout(), std::cout, std::cerr, {}, {}, {}};
  env.makeClient = [](const tarvo::http::ClientOptions& opts) {
    return std::make_shared<tarvo::http::CurlHttpClient>(opts);
  };
  env.now = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  env.sleep = [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
  return tarvo::admin::runTarvo(std::vector<std::string>(argv + 1, argv + argc), env);
}

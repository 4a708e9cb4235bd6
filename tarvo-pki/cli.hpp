#pragma once
// The tarvo-pki command line: "ca", "node", "cockpit", "token" and "api-token".

#include <ostream>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "common/process.hpp"

namespace tarvo::pki {

struct PkiEnv {
  const Layout& layout;
  CommandRunner& runner;
  std::ostream& out;
  std::ostream& err;
  int64_t now = 0;  // Unix seconds the certificates' validity starts from
};

// args are the arguments after the program name; returns the exit status.
int runPki(const std::vector<std::string>& args, const PkiEnv& env);

}  // namespace tarvo::pki

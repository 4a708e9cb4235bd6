#pragma once
// The arguments every program answers the same way: --version and --help.

#include <string_view>

namespace tarvo {

std::string_view versionText();  // "0.1.0"

// For the daemons, which take no other arguments. Returns -1 when the program should go
// on (no arguments), otherwise the exit status after printing the version, the help, or
// the usage for anything else.
int daemonArguments(int argc, char** argv, std::string_view program, std::string_view summary);

// For the tools, which keep their own usage texts: true when the only argument is
// --version, after printing it.
bool printVersionIfAsked(int argc, char** argv, std::string_view program);

}  // namespace tarvo

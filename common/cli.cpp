#include "common/cli.hpp"

#include <cstdio>
#include <string>

#ifndef TARVO_VERSION
#define TARVO_VERSION "0.0.0"
#endif

namespace tarvo {

std::string_view versionText() { return TARVO_VERSION; }

namespace {

void printVersion(std::string_view program) {
  std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), TARVO_VERSION);
}

void printHelp(std::FILE* to, std::string_view program, std::string_view summary) {
  std::fprintf(to,
               "Usage: %.*s [--version | --help]\n\n%.*s\n"
               "Configuration is read from /etc/tarvo; examples are in /usr/share/doc/tarvo/examples.\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(summary.size()),
               summary.data());
}

}  // namespace

int daemonArguments(int argc, char** argv, std::string_view program, std::string_view summary) {
  if (argc <= 1) return -1;
  std::string_view a = argv[1];
  if (argc == 2 && a == "--version") {
    printVersion(program);
    return 0;
  }
  if (argc == 2 && (a == "--help" || a == "-h")) {
    printHelp(stdout, program, summary);
    return 0;
  }
  printHelp(stderr, program, summary);
  return 2;
}

bool printVersionIfAsked(int argc, char** argv, std::string_view program) {
  if (argc != 2 || std::string_view(argv[1]) != "--version") return false;
  printVersion(program);
  return true;
}

}  // namespace tarvo

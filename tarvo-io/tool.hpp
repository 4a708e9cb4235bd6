#pragma once
// The tarvo-io command line and its operations: import, export, clone, storage and
// snapshots. Every operation returns the process's exit status; a fatal stop logs its
// message and returns 1.

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "tarvo-io/definition.hpp"

namespace tarvo::io {

struct IoEnv {
  const Layout& layout;
  CommandRunner& runner;
  std::istream& in;
  std::ostream& out;                          // menu, prompts and listings
  std::ostream& err;                          // progress lines
  bool showProgress = false;                  // standard error is a terminal
  std::function<Result<std::string>()> newUuid = {};
  std::function<std::string()> hostName = {};
  DomainPlatform platform = {};
};

// args are the words after the program name.
int runIo(const std::vector<std::string>& args, IoEnv& env);

int interactiveMode(IoEnv& env);
int importVM(IoEnv& env, const std::string& source, const std::string& name, const std::string& dir);
int exportVM(IoEnv& env, const std::string& vm, const std::string& dir);
int cloneVM(IoEnv& env, const std::string& source, const std::string& name);
int listStorage(IoEnv& env, const std::string& dir);
int copyFile(IoEnv& env, const std::string& source, const std::string& dest);
int deleteFile(IoEnv& env, const std::string& path);
int createSnapshot(IoEnv& env, const std::string& vm, const std::string& snapshot);

// The primary disk of a VM from its stored definition.
Result<std::string> vmDiskPath(const Layout& layout, const std::string& vm);

// Copies and conversions at least this large show progress on a terminal.
inline constexpr uint64_t kProgressThreshold = 256ull << 20;

}  // namespace tarvo::io

#pragma once
// Runs system programs as child processes with argument vectors (never a shell unless
// the caller runs "sh" itself). Every external command of the system goes through a
// CommandRunner, so tests capture the argument vectors with a fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarvo {

struct Command {
  std::vector<std::string> argv;             // argv[0] is looked up on PATH
  std::optional<std::string> stdinData;      // nothing (/dev/null) when absent
  bool mergeOutput = false;                  // stderr into the same buffer as stdout
  std::optional<std::chrono::milliseconds> timeout;  // SIGKILL when passed
  std::vector<std::string> extraEnv;         // "NAME=value" added to the environment
  // The child writes straight to our standard output and error (out and err stay empty)
  // and stays in our process group, so the terminal's interrupt reaches it as well.
  bool inheritStdio = false;
  // Sees standard output as it arrives (it is still collected in out), so a long
  // command's progress can be passed on while it runs.
  std::function<void(std::string_view)> onOutput;
};

struct [[nodiscard]] CommandResult {
  bool started = false;   // false: the program could not be run at all (see error)
  bool timedOut = false;  // killed because the time limit passed
  int exitCode = -1;      // exit status; -1 when killed by a signal or not started
  int signal = 0;         // the signal that ended it, 0 otherwise
  std::string out;        // standard output (plus standard error when merged)
  std::string err;        // standard error when not merged
  std::string error;      // why it failed to start ("exec: \"x\": executable file not found in $PATH")

  bool ok() const { return started && !timedOut && exitCode == 0; }
  // The failure as one text: "exit status N", "signal: killed", or the start error.
  std::string errorText() const;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const Command& cmd) = 0;
};

// The real runner on posix_spawn.
class ProcessRunner : public CommandRunner {
 public:
  CommandResult run(const Command& cmd) override;
};

CommandRunner& processRunner();

// The first line of every main: a write to a closed pipe or socket fails with EPIPE
// instead of ending the program.
void ignoreSigpipe();

// Raises the open-file soft limit to the hard limit (services do so at start, so many
// clients never starve their own files). The soft limit now in force.
Result<uint64_t> raiseOpenFileLimit();

// This host's name as the kernel has it.
Result<std::string> hostName();

}  // namespace tarvo

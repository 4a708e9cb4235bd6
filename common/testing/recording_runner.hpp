#pragma once
// A CommandRunner for tests: records every command and answers from a script, success
// with no output by default. Safe for concurrent use.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace tarvo::testing {

class RecordingRunner : public CommandRunner {
 public:
  using Argv = std::vector<std::string>;
  // Answers a command; nothing means success with no output.
  using Script = std::function<std::optional<CommandResult>(const Command&)>;

  RecordingRunner() = default;
  explicit RecordingRunner(Script s) : script_(std::move(s)) {}

  CommandResult run(const Command& cmd) override;

  void setScript(Script s);
  // Answers every command whose argv starts with prefix (checked in the order added,
  // before the script). A prefix answered before gets the new result.
  void answer(Argv prefix, CommandResult result);
  // Drops the answer to prefix: its commands go to the script again.
  void forget(const Argv& prefix);

  std::vector<Command> calls() const;
  std::vector<Argv> argvs() const;
  // Each argv joined with blanks, for readable expectations.
  std::vector<std::string> lines() const;
  void clear();

  static CommandResult ok(std::string out = "");
  static CommandResult exited(int code, std::string out = "");
  static CommandResult notStarted(std::string error);
  static CommandResult timedOut(std::string out = "");

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<std::pair<Argv, CommandResult>> answers_;
  std::vector<Command> calls_;
};

std::string joinArgv(const std::vector<std::string>& argv);

}  // namespace tarvo::testing

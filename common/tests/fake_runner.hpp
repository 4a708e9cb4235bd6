#pragma once
// The one stand-in for running system programs in tests: records every command and
// answers with a scripted result (success with no output by default).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace tarvo::testing {

class FakeRunner : public CommandRunner {
 public:
  // Answers every command; the default answer is success with no output.
  std::function<CommandResult(const Command&)> answer;

  CommandResult run(const Command& cmd) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(cmd);
    }
    if (answer) return answer(cmd);
    return ok();
  }
  std::vector<std::vector<std::string>> argvs() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.argv);
    return out;
  }
  std::vector<Command> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  static CommandResult ok(std::string out = "") {
    CommandResult r;
    r.started = true;
    r.exitCode = 0;
    r.out = std::move(out);
    return r;
  }
  static CommandResult exited(int code, std::string out = "") {
    CommandResult r = ok(std::move(out));
    r.exitCode = code;
    return r;
  }

 private:
  std::mutex mu_;
  std::vector<Command> calls_;
};

}  // namespace tarvo::testing

#include "common/testing/recording_runner.hpp"

#include <algorithm>

namespace tarvo::testing {

std::string joinArgv(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

CommandResult RecordingRunner::run(const Command& cmd) {
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    for (const auto& [prefix, result] : answers_)
      if (cmd.argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cmd.argv.begin()))
        return result;
    script = script_;
  }
  if (script)
    if (auto r = script(cmd)) return *r;
  return ok();
}

void RecordingRunner::setScript(Script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

void RecordingRunner::answer(Argv prefix, CommandResult result) {
  std::lock_guard lock(mu_);
  for (auto& [p, r] : answers_)
    if (p == prefix) {
      r = std::move(result);
      return;
    }
  answers_.emplace_back(std::move(prefix), std::move(result));
}

void RecordingRunner::forget(const Argv& prefix) {
  std::lock_guard lock(mu_);
  std::erase_if(answers_, [&](const auto& a) { return a.first == prefix; });
}

std::vector<Command> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordingRunner::Argv> RecordingRunner::argvs() const {
  std::lock_guard lock(mu_);
  std::vector<Argv> out;
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

std::vector<std::string> RecordingRunner::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(joinArgv(c.argv));
  return out;
}

void RecordingRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

CommandResult RecordingRunner::ok(std::string out) {
  CommandResult r;
  r.started = true;
  r.exitCode = 0;
  r.out = std::move(out);
  return r;
}

CommandResult RecordingRunner::exited(int code, std::string out) {
  CommandResult r = ok(std::move(out));
  r.exitCode = code;
  return r;
}

CommandResult RecordingRunner::notStarted(std::string error) {
  CommandResult r;
  r.error = std::move(error);
  return r;
}

CommandResult RecordingRunner::timedOut(std::string out) {
  CommandResult r;
  r.started = true;
  r.timedOut = true;
  r.signal = 9;
  r.out = std::move(out);
  return r;
}

}  // namespace tarvo::testing

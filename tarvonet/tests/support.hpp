#pragma once
// A recording command runner and a temporary /etc/tarvo for the tool's tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "common/process.hpp"
#include "tarvonet/cli.hpp"

namespace tarvo::net::test {

class RecordingRunner : public CommandRunner {
 public:
  // Answers every command; by default success, and iptables-save prints savedRules.
  std::function<CommandResult(const Command&)> answer;
  std::string savedRules = "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n";
  std::vector<Command> calls;

  CommandResult run(const Command& cmd) override {
    calls.push_back(cmd);
    if (answer) return answer(cmd);
    return ok(cmd.argv[0] == "iptables-save" ? savedRules : "");
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls) out.push_back(c.argv);
    return out;
  }
  static CommandResult ok(std::string out = "") {
    CommandResult r;
    r.started = true;
    r.exitCode = 0;
    r.out = std::move(out);
    return r;
  }
  static CommandResult exited(int code) {
    CommandResult r = ok();
    r.exitCode = code;
    return r;
  }
};

// One run of the tool against a temporary /etc/tarvo and a recording runner.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvonet-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    layout_.etcTarvo = root_ + "/etc/tarvo";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    NetEnv env{layout_, runner_, out_, err_, [this] { return interfaces_; }};
    return runTarvonet(args, env);
  }
  std::string rulesPath() const { return layout_.iptablesRules(); }

  std::string root_;
  Layout layout_;
  RecordingRunner runner_;
  InterfaceList interfaces_;
  std::ostringstream out_, err_;
};

}  // namespace tarvo::net::test

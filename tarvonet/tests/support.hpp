#pragma once
// One run of the tool against a temporary /etc/tarvo and a recording runner.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvonet/cli.hpp"

namespace tarvo::net::test {

using tarvo::testing::RecordingRunner;

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    layout_.etcTarvo = dir_.path("etc/tarvo");  // not there yet: the save creates it
    runner_.setScript([this](const Command& cmd) -> std::optional<CommandResult> {
      if (cmd.argv[0] == "iptables-save") return RecordingRunner::ok(savedRules_);
      return std::nullopt;
    });
  }

  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    NetEnv env{layout_, runner_, out_, err_, [this] { return interfaces_; }};
    return runTarvonet(args, env);
  }
  std::string rulesPath() const { return layout_.iptablesRules(); }

  tarvo::testing::TempDir dir_{"tarvonet-test"};
  Layout layout_;
  RecordingRunner runner_;
  std::string savedRules_ = "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n";  // what iptables-save prints
  InterfaceList interfaces_;
  std::ostringstream out_, err_;
};

}  // namespace tarvo::net::test

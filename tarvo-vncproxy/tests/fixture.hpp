#pragma once
// Shared pieces of the proxy's tests: a temporary tree as the host, a scripted command
// runner, a fixed clock, a captured log and a ticket store on that clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileutil.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy::test {

using tarvo::testing::RecordingRunner;

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.dir().path();
    ctx_.layout = tmp_.layout;
    ctx_.runner = &runner_;
    ctx_.clock = &clock_;
    ctx_.config.requireTls = false;
    ctx_.token = "7e57";
    ctx_.tickets = std::make_shared<TicketStore>(clock_, ctx_.config.ticketTtlSeconds());
  }

  void put(const std::string& path, const std::string& data) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    ASSERT_EQ(writeFile(path, data), "");
  }
  std::vector<std::string> logLines() const { return log_.lines(); }

  tarvo::testing::TempLayout tmp_{"vncproxy-test"};
  std::string root_;
  ProxyContext ctx_;
  RecordingRunner runner_;
  FakeClock clock_;
  tarvo::testing::LogCapture log_;
};

}  // namespace tarvo::vncproxy::test

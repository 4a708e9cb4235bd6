#pragma once
// Shared pieces of the proxy's tests: a temporary tree as the host, a scripted command
// runner, a fixed clock, a captured log and a ticket store on that clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/tests/fake_runner.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy::test {

using FakeRunner = tarvo::testing::FakeRunner;

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vncproxy-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ctx_.layout.vmstore = root_ + "/VMSTORE";
    ctx_.layout.etcTarvo = root_ + "/etc/tarvo";
    makeDirs(ctx_.layout.vmstore);
    makeDirs(ctx_.layout.etcTarvo);
    ctx_.runner = &runner_;
    ctx_.clock = &clock_;
    ctx_.config.requireTls = false;
    ctx_.token = "7e57";
    ctx_.tickets = std::make_shared<TicketStore>(clock_, ctx_.config.ticketTtlSeconds());
    Logger::instance().setCapture(&log_);
  }
  void TearDown() override {
    Logger::instance().setCapture(nullptr);
    std::filesystem::remove_all(root_);
  }

  void put(const std::string& path, const std::string& data) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    ASSERT_EQ(writeFile(path, data), "");
  }
  // Log lines without their time stamps.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < log_.size()) {
      size_t nl = log_.find('\n', i);
      std::string line = log_.substr(i, nl - i);
      out.push_back(line.size() > 20 ? line.substr(20) : line);
      i = nl + 1;
    }
    return out;
  }

  std::string root_;
  ProxyContext ctx_;
  FakeRunner runner_;
  FakeClock clock_;
  std::string log_;
};

}  // namespace tarvo::vncproxy::test

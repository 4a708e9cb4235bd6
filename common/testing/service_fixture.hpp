#pragma once
// A service's context over a temporary directory tree as the host, with the shared
// recording runner, fixed clock and captured log. Context has the members layout,
// runner and clock; each service's fixture sets the rest.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/fileutil.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"

namespace tarvo::testing {

template <class Context>
class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(const std::string& prefix) : temp_(prefix), root_(temp_.dir().path()) {
    ctx_.layout = temp_.layout;
    ctx_.runner = &runner_;
    ctx_.clock = &clock_;
  }

  // Writes path (absolute, inside the tree), creating its parent directories.
  void put(const std::string& path, const std::string& data) {
    EXPECT_EQ(makeDirs(std::filesystem::path(path).parent_path().string()).error(), "");
    ASSERT_EQ(writeFile(path, data).error(), "");
  }
  std::vector<std::string> logLines() const { return log_.lines(); }

  TempLayout temp_;
  std::string root_;
  Context ctx_;
  RecordingRunner runner_;
  FakeClock clock_;
  LogCapture log_;
};

}  // namespace tarvo::testing

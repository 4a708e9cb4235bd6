#pragma once
// The boot agent's context over a temporary directory tree as the host, with the shared
// recording runner, fixed clock and captured log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot::test {

using RecordingRunner = tarvo::testing::RecordingRunner;

// A context whose every path lies in a fresh temporary directory.
class BootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.dir().path();
    ctx_.layout = temp_.layout;
    ctx_.runner = &runner_;
    ctx_.clock = &clock_;
    ctx_.hostName = "node1";
  }

  void put(const std::string& path, const std::string& data) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    ASSERT_EQ(writeFile(path, data), "");
  }
  std::string get(const std::string& path) { return readFile(path).value_or("<missing>"); }
  static unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // "uid:gid" of the path itself, links not followed.
  static std::string ownerOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "<missing>";
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  }
  // Owners can be given away only with root rights; CI runs the tests as root.
  static bool asRoot() { return ::geteuid() == 0; }
  std::vector<std::string> logLines() const { return log_.lines(); }

  tarvo::testing::TempLayout temp_{"boot-test"};
  std::string root_;
  BootContext ctx_;
  RecordingRunner runner_;
  FakeClock clock_;
  tarvo::testing::LogCapture log_;
};

}  // namespace tarvo::boot::test

#pragma once
// The boot agent's context over a temporary directory tree as the host, with the shared
// recording runner, fixed clock and captured log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/testing/service_fixture.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot::test {

using RecordingRunner = tarvo::testing::RecordingRunner;

// A context whose every path lies in a fresh temporary directory.
class BootFixture : public tarvo::testing::ServiceFixture<BootContext> {
 protected:
  BootFixture() : ServiceFixture("boot-test") { ctx_.hostName = "node1"; }

  std::string get(const std::string& path) { return readFile(path).valueOr("<missing>"); }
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
};

}  // namespace tarvo::boot::test

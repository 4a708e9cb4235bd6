#pragma once
// Shared test pieces: a temporary directory tree as the host, a scripted command runner
// and a captured log.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "tarvo-boot/context.hpp"

namespace tarvo::boot::test {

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

// A context whose every path lies in a fresh temporary directory.
class BootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/boot-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    Layout& l = ctx_.layout;
    l.vmstore = root_ + "/VMSTORE";
    l.etcTarvo = root_ + "/etc/tarvo";
    l.libvirtSocket = root_ + "/run/libvirt-sock";
    l.cpuSysfs = root_ + "/sys/cpu";
    l.bootCacheFile = root_ + "/var/lib/tarvo/local-state.json";
    l.guardLogFile = root_ + "/var/log/tarvo-hv/tarvo-guard.log";
    l.libvirtQemuLogDir = root_ + "/var/log/libvirt/qemu";
    l.sudoersDir = root_ + "/etc/sudoers.d";
    l.homeBase = root_ + "/home";
    l.rootHome = root_ + "/root";
    for (const auto& d : {l.vmstore, l.etcTarvo, l.sudoersDir, l.homeBase, l.rootHome}) makeDirs(d);
    ctx_.runner = &runner_;
    ctx_.clock = &clock_;
    ctx_.hostName = "node1";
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
  BootContext ctx_;
  FakeRunner runner_;
  FakeClock clock_;
  std::string log_;
};

}  // namespace tarvo::boot::test

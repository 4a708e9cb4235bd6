#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/core/election.hpp"

using namespace tarvo;
using namespace tarvo::guard;
using namespace std::chrono_literals;

namespace {

class FakeLock : public MasterLock {
 public:
  std::deque<bool> answers;  // one per request; empty: keep the last answer
  bool last = false;
  int requests = 0;
  bool released = false;
  bool tryLock() override {
    ++requests;
    if (!answers.empty()) {
      last = answers.front();
      answers.pop_front();
    }
    return last && !released;
  }
  void release() override { released = true; }
  void unlock() override { ++unlocks; }
  int unlocks = 0;
};

// Serves (blocks) until closed, like the real server; run() after close() returns at once.
class FakeServer : public MasterRestServer {
 public:
  void run() override {
    std::unique_lock l(mu);
    running = true;
    cv.notify_all();
    cv.wait(l, [&] { return closed; });
    running = false;
    cv.notify_all();
  }
  void close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  bool waitRunning() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return running; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool closed = false;
};

class ElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.vmstore = dir_.path();
    ctx_ = std::make_unique<GuardContext>(layout_);
    ctx_->nodeName = "node-a";
    ctx_->config.management_ip = "10.0.0.1";
    hooks_.reportToMaster = [this] { calls_.push_back("report"); };
    hooks_.fetchAndExecuteTasks = [this] { calls_.push_back("tasks"); };
    hooks_.makeRestServer = [this] {
      std::lock_guard l(serversMu_);
      servers_.push_back(std::make_shared<FakeServer>());
      return servers_.back();
    };
  }

  std::shared_ptr<FakeServer> server(size_t i) {
    for (int n = 0; n < 500; ++n) {
      {
        std::lock_guard l(serversMu_);
        if (servers_.size() > i) return servers_[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  tarvo::testing::TempDir dir_{"tarvo-election"};
  tarvo::testing::LogCapture log_;
  Layout layout_;
  std::unique_ptr<GuardContext> ctx_;
  GuardHooks hooks_;
  std::vector<std::string> calls_;
  std::mutex serversMu_;
  std::vector<std::shared_ptr<FakeServer>> servers_;
};

}  // namespace

TEST_F(ElectionTest, RoleFollowsTheLockAndIsAnnouncedOnlyOnChange) {
  FakeLock lock;
  lock.answers = {false, true, true, false, false, true};
  {
    MasterServices services(*ctx_, hooks_);
    NodeLoop loop(*ctx_, lock, services, hooks_);

    loop.cycle();  // another host is master
    EXPECT_FALSE(ctx_->isMaster);
    loop.cycle();  // acquired
    EXPECT_TRUE(ctx_->isMaster);
    auto first = server(0);
    ASSERT_TRUE(first && first->waitRunning());
    loop.cycle();  // confirmed
    loop.cycle();  // lost
    EXPECT_FALSE(ctx_->isMaster);
    EXPECT_TRUE(first->closed);
    loop.cycle();  // still a worker
    loop.cycle();  // acquired again: a new server
    EXPECT_TRUE(ctx_->isMaster);
    auto second = server(1);
    ASSERT_TRUE(second && second->waitRunning());
    EXPECT_NE(first, second);
  }  // the services' destructor closes and joins

  EXPECT_EQ(calls_.size(), 12u);
  for (size_t i = 0; i < calls_.size(); ++i) EXPECT_EQ(calls_[i], i % 2 ? "tasks" : "report");
  EXPECT_EQ(log_.occurrences("[ELECTION] Acquired MASTER role. Starting services...\n"), 2u);
  EXPECT_EQ(log_.occurrences("[ELECTION] Lost MASTER role. Stopping services...\n"), 1u);
  // At the loss, and when the test tears the services down.
  EXPECT_EQ(log_.occurrences("[MASTER] REST server stopped.\n"), 2u);
}

TEST_F(ElectionTest, AcquisitionTakesOverTheStateFile) {
  {
    StateStore disk(layout_);  // the master this host replaces
    disk.holdTerm(1);
    disk.adoptTerm(1);
    disk.state.master_node = "node-b";
    disk.state.vms["u1"].name = "web";
    ASSERT_EQ(disk.flushStateToDisk().error(), "");
  }
  ctx_->store.state.vms["u0"].name = "only-in-memory";
  FakeClock clock(1'800'000'000);
  ctx_->clock = &clock;
  {
    MasterServices services(*ctx_, hooks_);
    services.start();
    auto s = server(0);
    ASSERT_TRUE(s && s->waitRunning());
  }
  StateFileRead r = readStateFile(layout_.stateFile());
  ASSERT_TRUE(r.parsed) << r.error;
  EXPECT_EQ(r.state.master_node, "node-a");
  EXPECT_EQ(r.state.master_ip, "10.0.0.1");
  EXPECT_EQ(r.state.vms.size(), 2u);  // merged into memory, then written whole
  // The scheduler learns whom this term replaced, and since when hosts can report again.
  std::lock_guard lock(ctx_->store.mu);
  EXPECT_EQ(ctx_->store.term.previousMaster, "node-b");
  EXPECT_EQ(ctx_->store.term.startedAt, 1'800'000'000);
  ctx_->clock = &realClock();
}

TEST_F(ElectionTest, RoleLostWhileStartingNeverServesNorWrites) {
  {
    MasterServices services(*ctx_, hooks_);
    // The services' first step waits for the state lock; the role is lost meanwhile.
    std::unique_lock hold(ctx_->store.mu);
    services.start();
    services.stop();
    hold.unlock();
  }  // joined
  EXPECT_TRUE(servers_.empty());
  EXPECT_FALSE(pathExists(layout_.stateFile()));
  EXPECT_EQ(log_.text().find("REST server stopped"), std::string::npos);
}

TEST_F(ElectionTest, ShutdownStopsServicesReleasesLockAndEndsTheElection) {
  FakeLock lock;
  lock.answers = {true};
  MasterServices services(*ctx_, hooks_);
  NodeLoop loop(*ctx_, lock, services, hooks_);
  loop.cycle();
  auto s = server(0);
  ASSERT_TRUE(s && s->waitRunning());

  loop.shutdown();
  EXPECT_TRUE(lock.released);
  EXPECT_TRUE(s->closed);
  int requests = lock.requests;
  loop.cycle();  // the main loop may still be running: it no longer asks for the lock
  EXPECT_EQ(lock.requests, requests);
  EXPECT_TRUE(ctx_->isMaster);  // nothing announced a loss
  EXPECT_EQ(log_.text().find("Lost MASTER"), std::string::npos);
  EXPECT_NE(log_.text().find("[SHUTDOWN] Termination signal received. Releasing cluster lock...\n"),
            std::string::npos);
  EXPECT_NE(log_.text().find("[MASTER] REST server stopped.\n"), std::string::npos);
  EXPECT_NE(log_.text().find("[SHUTDOWN] Lock released cleanly. Exiting.\n"), std::string::npos);
}

TEST_F(ElectionTest, AnIsolatedMasterStepsDownAndStaysOutUntilBack) {
  FakeLock lock;
  lock.answers = {true};
  std::deque<bool> cut = {false, true, true, false, false};
  hooks_.isolationCheck = [&] {
    calls_.push_back("check");
    bool c = cut.front();
    cut.pop_front();
    return c;
  };
  MasterServices services(*ctx_, hooks_);
  NodeLoop loop(*ctx_, lock, services, hooks_);
  loop.cycle();
  auto s = server(0);
  ASSERT_TRUE(s && s->waitRunning());

  loop.cycle();  // cut off: the role goes, and no tasks run
  EXPECT_FALSE(ctx_->isMaster);
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(lock.unlocks, 1);
  EXPECT_FALSE(lock.released);  // the lock file stays open to be taken again
  const int requests = lock.requests;
  loop.cycle();  // still cut off: no election either
  EXPECT_EQ(lock.requests, requests);
  loop.cycle();  // back: tasks run again, the election from the next cycle on
  EXPECT_EQ(lock.requests, requests);
  loop.cycle();
  EXPECT_EQ(lock.requests, requests + 1);
  EXPECT_TRUE(ctx_->isMaster);  // nobody else held it
  EXPECT_EQ(calls_, (std::vector<std::string>{"report", "check", "tasks", "report", "check", "report", "check",
                                               "report", "check", "tasks", "report", "check", "tasks"}));
  EXPECT_EQ(log_.occurrences("[ELECTION] Node isolated: releasing MASTER role. Stopping services...\n"), 1u);
}

TEST(FileMasterLock, HeldByOneDescriptorAndReleasedOnRelease) {
  tarvo::testing::TempDir dir("tarvo-lock");
  std::string path = dir.path("tarvo-master.lock");
  auto opened = FileMasterLock::open(path);
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<FileMasterLock> lock = std::move(*opened);
  EXPECT_TRUE(lock->tryLock());
  EXPECT_TRUE(lock->tryLock());  // asking again for a held lock succeeds

  // Another process is refused while the lock is held, and gets it once released.
  auto otherProcessCanLock = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(otherProcessCanLock());
  lock->unlock();  // an isolated master's step-down: free, and its own to take again
  EXPECT_TRUE(otherProcessCanLock());
  EXPECT_TRUE(lock->tryLock());
  EXPECT_FALSE(otherProcessCanLock());
  lock->release();
  EXPECT_FALSE(lock->tryLock());
  EXPECT_TRUE(otherProcessCanLock());

  auto missing = FileMasterLock::open(dir.path("no/such/dir/lock"));
  EXPECT_FALSE(missing);
  std::string err = missing.error();
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
}

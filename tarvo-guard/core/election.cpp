#include "tarvo-guard/core/election.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/fileutil.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

namespace {

struct flock wholeFile(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  return fl;
}

// A change of this host's role, for the decision journal.
JournalRecord roleRecord(const GuardContext& ctx, const char* kind, const char* reason, json::Value inputs) {
  JournalRecord r;
  r.time = ctx.clock->unixNow();
  r.kind = kind;
  r.hosts = {ctx.nodeName};
  r.reason = reason;
  r.inputs = std::move(inputs);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the lock

Result<std::unique_ptr<FileMasterLock>> FileMasterLock::open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  return std::unique_ptr<FileMasterLock>(new FileMasterLock(std::move(fd)));
}

FileMasterLock::~FileMasterLock() { release(); }

bool FileMasterLock::tryLock() {
  std::lock_guard g(mu_);
  if (!fd_.valid()) return false;
  struct flock fl = wholeFile(F_WRLCK);
  return ::fcntl(fd_.fd, F_SETLK, &fl) == 0;
}

void FileMasterLock::unlock() {
  std::lock_guard g(mu_);
  if (!fd_.valid()) return;
  struct flock fl = wholeFile(F_UNLCK);
  (void)::fcntl(fd_.fd, F_SETLK, &fl);
}

void FileMasterLock::release() {
  std::lock_guard g(mu_);
  if (!fd_.valid()) return;
  struct flock fl = wholeFile(F_UNLCK);
  (void)::fcntl(fd_.fd, F_SETLK, &fl);
  fd_.reset();
}

// ---------------------------------------------------------------- master services

MasterServices::~MasterServices() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool MasterServices::current(uint64_t term) {
  std::lock_guard g(mu_);
  return term_ == term;
}

void MasterServices::start() {
  std::lock_guard g(mu_);
  uint64_t term = ++term_;
  ctx_.store.holdTerm(term);
  threads_.emplace_back([this, term] { run(term); });
}

void MasterServices::stop() {
  std::shared_ptr<MasterRestServer> server;
  {
    std::lock_guard g(mu_);
    ++term_;  // whatever the running term has not done yet, it no longer does
    ctx_.store.holdTerm(0);  // nor writes what waits on stateMutex
    server = server_;
  }
  ctx_.store.orderWaits.releaseAll();
  if (server) {
    server->close();
    logLine("[MASTER] REST server stopped.");
    ctx_.stats.roleChanges++;
    ctx_.journal->record(roleRecord(ctx_, "role_lost", "master lock lost", json::Value::object()));
  }
}

void MasterServices::run(uint64_t term) {
  {
    std::lock_guard g(ctx_.store.mu);
    // A host that lost the role meanwhile must not touch the new master's file: neither
    // set a damaged one aside nor overwrite it.
    if (!current(term)) return;
    ctx_.store.loadStateFromDisk(ctx_.clock->unixNow());
    if (!current(term)) return;
    ctx_.store.adoptTerm(term);
    ctx_.store.term = beginTerm(ctx_.store.state, ctx_.clock->unixNow(),
                                ctx_.config.heartbeat_dead_threshold_seconds);
    ctx_.store.state.master_node = ctx_.nodeName;
    ctx_.store.state.master_ip = ctx_.config.management_ip;
    ignoreResult(ctx_.store.flushStateToDisk(), "logged by the store; retried by the next change");
    ctx_.stats.roleChanges++;
    ctx_.journal->record(roleRecord(ctx_, "role_gained", "master lock acquired",
                                    {{"previous_master", ctx_.store.term.previousMaster}}));
  }

  if (hooks_.schedulerLoop) {
    std::lock_guard g(mu_);
    if (term_ != term) return;
    threads_.emplace_back(hooks_.schedulerLoop);
  }

  std::shared_ptr<MasterRestServer> server;
  {
    // Created under mu_ so that stop() either sees it (and closes it, which makes
    // run() return at once) or has already ended the term (and it is never made).
    std::lock_guard g(mu_);
    if (term_ != term || !hooks_.makeRestServer) return;
    server = hooks_.makeRestServer();
    server_ = server;
  }
  if (server) server->run();
}

// ---------------------------------------------------------------- main loop

void NodeLoop::elect() {
  std::lock_guard g(electionMu_);
  if (shutDown_) return;
  if (!lock_.tryLock()) {
    // Another host holds the lock, or the shared file system failed us.
    if (ctx_.isMaster.load()) {
      logLine("[ELECTION] Lost MASTER role. Stopping services...");
      ctx_.isMaster.store(false);
      services_.stop();
    }
    return;
  }
  if (!ctx_.isMaster.load()) {
    logLine("[ELECTION] Acquired MASTER role. Starting services...");
    ctx_.isMaster.store(true);
    services_.start();
  }
}

void NodeLoop::cycle() {
  if (!isolated_) elect();
  if (hooks_.reportToMaster) hooks_.reportToMaster();
  if (hooks_.isolationCheck) {
    const bool cut = hooks_.isolationCheck();
    if (cut && !isolated_) stepDown();
    isolated_ = cut;
    // Nothing is started or swept from a state the rest of the cluster may have moved on from.
    if (cut) return;
  }
  if (hooks_.fetchAndExecuteTasks) hooks_.fetchAndExecuteTasks();
}

void NodeLoop::stepDown() {
  std::lock_guard g(electionMu_);
  if (shutDown_ || !ctx_.isMaster.load()) return;
  // The other hosts elect a master among themselves; this one writes nothing more.
  logLine("[ELECTION] Node isolated: releasing MASTER role. Stopping services...");
  ctx_.isMaster.store(false);
  services_.stop();
  lock_.unlock();
}

void NodeLoop::runForever() {
  for (;;) {
    cycle();
    const auto interval = static_cast<double>(ctx_.config.worker_loop_interval_seconds);
    if (hooks_.pause)
      hooks_.pause(interval);
    else
      ctx_.clock->sleepSeconds(interval);
  }
}

void NodeLoop::shutdown() {
  logLine("[SHUTDOWN] Termination signal received. Releasing cluster lock...");
  std::lock_guard g(electionMu_);
  shutDown_ = true;
  if (ctx_.isMaster.load()) services_.stop();
  lock_.release();
  logLine("[SHUTDOWN] Lock released cleanly. Exiting.");
}

// ---------------------------------------------------------------- signals

namespace {

std::atomic<NodeLoop*> armedLoop{nullptr};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void armShutdown(NodeLoop* loop) { armedLoop.store(loop); }

void startSignalTask() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    NodeLoop* loop = armedLoop.load();
    if (!loop) {
      // Still starting up: nothing to release, end as the signal would by default.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      std::_Exit(128 + sig);
    }
    // Only the first signal is acted upon; later ones stay blocked and pending.
    loop->shutdown();
    std::_Exit(0);  // without waiting for other tasks
  }).detach();
}

}  // namespace tarvo::guard

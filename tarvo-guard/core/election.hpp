#pragma once
// Master election and the node main loop.
//
// The master is whichever process holds a POSIX record lock on the shared lock file.
// Every cycle each host asks for the lock again; winning it starts the master services
// (state takeover, scheduler, REST server), losing it closes the REST server. The
// pieces other subsystems provide plug in through GuardHooks.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// The master's REST server as the election drives it.
class MasterRestServer {
 public:
  virtual ~MasterRestServer() = default;
  // Listens and serves until close(); returns at once when close() came first. A
  // failure to listen or serve ends the process.
  virtual void run() = 0;
  // Closes the listener and every open connection. Safe from any thread, repeatable.
  virtual void close() = 0;
};

struct GuardHooks {
  // Each cycle, on every host, in this order. Absent ones are skipped.
  std::function<void()> reportToMaster;
  std::function<void()> fetchAndExecuteTasks;
  // The pause after each cycle, given its length in seconds; it may end early (a new
  // order). Absent: a plain sleep.
  std::function<void(double)> pause;
  // Between the two, with the isolation response on: whether this host is cut off from
  // the cluster. A cut-off host gives up the master role, and neither runs for it nor
  // carries out tasks until it is back.
  std::function<bool()> isolationCheck;
  // The scheduler task; started on its own thread at every acquisition. It must keep a
  // single loop per process and do nothing while ctx.isMaster is clear.
  std::function<void()> schedulerLoop;
  // Builds the REST server of one master term (not yet listening). Called under the
  // services' own lock, so it must not wait for stateMutex.
  std::function<std::shared_ptr<MasterRestServer>()> makeRestServer;
};

class MasterLock {
 public:
  virtual ~MasterLock() = default;
  // Non-blocking exclusive lock request; true when held (again).
  virtual bool tryLock() = 0;
  // Unlocks and closes; later requests fail.
  virtual void release() = 0;
  // Unlocks and stays open: a later request may take the lock again.
  virtual void unlock() {}
};

// F_SETLK write lock over the whole file, on one descriptor kept for the life of the
// process: closing any descriptor of the file would drop the lock.
class FileMasterLock : public MasterLock {
 public:
  // Opens (creating with 0666) the lock file.
  static Result<std::unique_ptr<FileMasterLock>> open(const std::string& path);
  ~FileMasterLock() override;
  bool tryLock() override;
  void release() override;
  void unlock() override;

 private:
  explicit FileMasterLock(Fd fd) : fd_(std::move(fd)) {}
  std::mutex mu_;
  Fd fd_;
};

// startMasterServices / stopMasterServices. Each acquisition opens a new term; a stop
// ends it. Work of a term that has ended is abandoned, so a role lost while the
// services are still starting never leaves a REST server running or a state write
// pending.
class MasterServices {
 public:
  MasterServices(GuardContext& ctx, const GuardHooks& hooks) : ctx_(ctx), hooks_(hooks) {}
  ~MasterServices();  // stops and joins (tests); the daemon never returns from main
  MasterServices(const MasterServices&) = delete;
  MasterServices& operator=(const MasterServices&) = delete;

  // Starts the services of a new term on a background thread.
  void start();
  void stop();

 private:
  void run(uint64_t term);
  bool current(uint64_t term);

  GuardContext& ctx_;
  const GuardHooks& hooks_;
  std::mutex mu_;
  uint64_t term_ = 0;
  std::shared_ptr<MasterRestServer> server_;
  std::vector<std::thread> threads_;
};

class NodeLoop {
 public:
  NodeLoop(GuardContext& ctx, MasterLock& lock, MasterServices& services, const GuardHooks& hooks)
      : ctx_(ctx), lock_(lock), services_(services), hooks_(hooks) {}

  // One cycle without its pause: election, heartbeat, tasks.
  void cycle();
  [[noreturn]] void runForever();
  // The signal path: stops the master services, releases the lock, and keeps the loop
  // from touching the election again. The caller then ends the process.
  void shutdown();

 private:
  void elect();
  void stepDown();

  GuardContext& ctx_;
  MasterLock& lock_;
  MasterServices& services_;
  const GuardHooks& hooks_;
  std::mutex electionMu_;  // one election step or the shutdown at a time
  bool shutDown_ = false;
  bool isolated_ = false;  // only the loop's thread reads and writes it
};

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it creates later)
// and starts the signal task. Until a loop is handed over with armShutdown, a signal
// ends the process the default way; afterwards it runs loop.shutdown() and exits 0.
void startSignalTask();
void armShutdown(NodeLoop* loop);

}  // namespace tarvo::guard

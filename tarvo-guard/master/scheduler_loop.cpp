#include "tarvo-guard/master/scheduler.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- daemon side

int64_t DaemonSchedulerEnv::now() { return ctx_.clock->unixNow(); }

bool DaemonSchedulerEnv::xmlMissing(const std::string& vmName) {
  struct stat st;
  if (::stat(ctx_.layout.vmXmlFile(vmName).c_str(), &st) == 0) return false;
  // Only a reported absence counts; an unreachable mount must not drop records.
  return errno == ENOENT;
}

void DaemonSchedulerEnv::wakeUpAndWait(const std::string& hostIp) {
  if (ctx_.peers)
    ignoreResult(wakeUpNodeToBoost(*ctx_.peers, hostIp, *ctx_.clock), "the next pass sees the host's power state");
}

void DaemonSchedulerEnv::wakeUpDetached(const std::string& hostIp) {
  if (!ctx_.peers) return;
  std::thread([peers = ctx_.peers, clock = ctx_.clock, hostIp] {
    ignoreResult(wakeUpNodeToBoost(*peers, hostIp, *clock), "the next pass sees the host's power state");
  }).detach();
}

void DaemonSchedulerEnv::ecoDetached(const std::string& hostIp) {
  if (!ctx_.peers) return;
  std::thread([peers = ctx_.peers, hostIp] {
    ignoreResult(setNodeEcoMode(*peers, hostIp), "the next pass sees the host's power state");
  }).detach();
}

void DaemonSchedulerEnv::log(const std::string& line) { logLine(line); }

bool schedulerTick(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env) {
  if (!ctx.isMaster.load()) return false;
  std::lock_guard lock(ctx.store.mu);
  // The role may have been lost while this pass waited for the lock.
  if (!ctx.store.holdsRole()) return false;
  loadNodeScoresFromDisk(ctx.store.state, ctx.layout.scoresDir());
  mem.term = ctx.store.term;
  if (schedulerPass(ctx.store.state, ctx.config, ctx.clock->unixNow(), mem, env))
    ignoreResult(ctx.store.flushStateToDisk(), "logged by the store; retried by the next change");
  return true;
}

void runSchedulerLoop(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env,
                      const std::function<bool()>& keepGoing) {
  while (keepGoing()) {
    ctx.clock->sleepSeconds(static_cast<double>(ctx.config.monitor_loop_interval_seconds));
    schedulerTick(ctx, mem, env);
  }
}

void drsSchedulerLoop(GuardContext& ctx) {
  // Every master term starts the scheduler; one loop serves them all, so a later
  // start must not add a second pass per interval.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  SchedulerMemory mem;
  DaemonSchedulerEnv env(ctx);
  runSchedulerLoop(ctx, mem, env, [] { return true; });
}

}  // namespace tarvo::guard

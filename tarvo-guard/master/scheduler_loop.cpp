#include "tarvo-guard/master/scheduler.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/journal/decisions.hpp"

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

JournalSink& DaemonSchedulerEnv::journal() { return *ctx_.journal; }

bool schedulerTick(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env) {
  if (!ctx.isMaster.load()) return false;
  std::lock_guard lock(ctx.store.mu);
  // The role may have been lost while this pass waited for the lock.
  if (!ctx.store.holdsRole()) return false;
  loadNodeScoresFromDisk(ctx.store.state, ctx.layout.scoresDir());
  mem.term = ctx.store.term;
  const auto start = std::chrono::steady_clock::now();
  const int64_t now = ctx.clock->unixNow();
  if (schedulerPass(ctx.store.state, ctx.config, now, mem, env)) {
    // Logged by the store; retried by the next change.
    if (auto saved = ctx.store.flushStateToDisk(); !saved.ok() && !saved.is(Code::kRoleLost))
      env.journal().record(decision::make(now, decision::kStateWriteFailed, {ctx.nodeName}, saved.error()));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ctx.stats.schedulerPasses++;
  ctx.stats.schedulerPassSeconds = took;
  ctx.stats.schedulerPassSecondsSum.fetch_add(took);
  return true;
}

bool failoverTick(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env) {
  if (!ctx.isMaster.load()) return false;
  std::lock_guard lock(ctx.store.mu);
  if (!ctx.store.holdsRole()) return false;
  mem.term = ctx.store.term;
  if (failoverPass(ctx.store.state, ctx.config, ctx.clock->unixNow(), mem, env))
    ignoreResult(ctx.store.flushStateToDisk(), "logged by the store; retried by the next change");
  return true;
}

std::optional<int64_t> crossingToWake(GuardContext& ctx) {
  if (!ctx.isMaster.load()) return std::nullopt;
  std::lock_guard lock(ctx.store.mu);
  if (!ctx.store.holdsRole()) return std::nullopt;
  return nextDeadCrossing(ctx.store.state, ctx.config, ctx.store.term, ctx.clock->unixNow());
}

void runSchedulerLoop(GuardContext& ctx, SchedulerMemory& mem, SchedulerEnv& env,
                      const std::function<bool()>& keepGoing) {
  const int64_t interval = ctx.config.monitor_loop_interval_seconds;
  int64_t regularAt = ctx.clock->unixNow() + interval;
  while (keepGoing()) {
    // Until the regular pass, waking at each crossing on the way for its failover.
    for (;;) {
      const int64_t now = ctx.clock->unixNow();
      auto crossing = crossingToWake(ctx);
      if (!crossing || *crossing >= regularAt) {
        if (regularAt > now) ctx.clock->sleepSeconds(static_cast<double>(regularAt - now));
        break;
      }
      if (*crossing > now) ctx.clock->sleepSeconds(static_cast<double>(*crossing - now));
      failoverTick(ctx, mem, env);
    }
    schedulerTick(ctx, mem, env);
    regularAt = ctx.clock->unixNow() + interval;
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

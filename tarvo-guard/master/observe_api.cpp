#include "tarvo-guard/master/observe_api.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include "common/json.hpp"
#include "common/prom.hpp"
#include "tarvo-guard/journal/decisions.hpp"

namespace tarvo::guard {

namespace {

std::optional<uint64_t> parseCount(const std::string& s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const char* vmStateName(int32_t s) {
  switch (s) {
    case kStateRunning: return "running";
    case kStateBlocked: return "blocked";
    case kStatePaused: return "paused";
    case kStateShuttingDown: return "shutting_down";
    case kStateShutOff: return "shut_off";
    case kStateCrashed: return "crashed";
    case kStateSuspended: return "suspended";
    default: return "unknown";
  }
}

uint64_t kindCount(const JournalTotals& t, const char* kind) {
  auto it = t.kinds.find(kind);
  return it == t.kinds.end() ? 0 : it->second;
}

std::vector<double> bounds() {
  return {std::begin(DurationHistogram::kBounds), std::end(DurationHistogram::kBounds)};
}

}  // namespace

const ApiRoutes& observeRoutes() {
  static const ApiRoutes routes = {
      {"/api/v1/events", {"GET"}, handleEvents},
      {"/metrics", {"GET"}, handleMetrics},
      {"/api/v1/status", {"GET"}, handleStatus},
  };
  return routes;
}

Result<EventsQuery> parseEventsQuery(const std::string& cursor, const std::string& limit) {
  EventsQuery q;
  if (!cursor.empty()) {
    q.cursor = parseCount(cursor);
    if (!q.cursor) return Error{"cursor must be a record number"};
  }
  if (!limit.empty()) {
    auto l = parseCount(limit);
    if (!l || *l == 0 || *l > kMaxEventsLimit)
      return Error{"limit must be a number from 1 to " + std::to_string(kMaxEventsLimit)};
    q.limit = static_cast<size_t>(*l);
  }
  return q;
}

void handleEvents(GuardContext& ctx, const http::Request& req, http::Response& res) {
  auto q = parseEventsQuery(req.query("cursor"), req.query("limit"));
  if (!q) return http::errorReply(res, 400, q.error());
  JournalPage page;
  if (!ctx.journalPath.empty()) page = readJournal(realJournalFiles(), ctx.journalPath, q->cursor, q->limit);
  else page.nextCursor = q->cursor.value_or(0);
  json::Writer w;
  w.beginObject();
  w.key("events");
  w.beginArray();
  for (const auto& r : page.records) writeRecord(w, r);
  w.endArray();
  w.key("next_cursor");
  w.integer(static_cast<int64_t>(page.nextCursor));
  w.endObject();
  http::jsonReply(res, 200, w.take() + "\n");
}

void handleMetrics(GuardContext& ctx, const http::Request& req, http::Response& res) {
  ClusterState state;
  {
    std::lock_guard lock(ctx.store.mu);
    if (!ctx.store.holdsRole()) return http::errorReply(res, 503, kRoleLost);
    state = ctx.store.state;
  }
  JournalTotals totals;
  if (!ctx.journalPath.empty())
    totals = readJournalTotals(realJournalFiles(), ctx.journalPath).value_or(JournalTotals{});
  ProcessFigures f;
  f.schedulerPasses = ctx.stats.schedulerPasses;
  f.schedulerPassSeconds = ctx.stats.schedulerPassSeconds;
  f.schedulerPassSecondsSum = ctx.stats.schedulerPassSecondsSum;
  const auto& ws = ctx.store.writeStats();
  f.stateWrites = ws.writes;
  f.stateWriteFailures = ws.failures;
  f.stateWriteSecondsSum = ws.seconds;
  f.roleChanges = ctx.stats.roleChanges;
  if (auto* j = dynamic_cast<Journal*>(ctx.journal)) {
    f.journalDropped = j->dropped();
    f.journalWriteFailures = j->writeFailures();
  }
  res.status = 200;
  res.setHeader("Content-Type", prom::kContentType);
  res.body = renderMasterMetrics(state, ctx.clock->unixNow(), ctx.config.heartbeat_dead_threshold_seconds, totals, f);
}

void handleStatus(GuardContext& ctx, const http::Request& req, http::Response& res) {
  StatusAnswer a;
  {
    std::lock_guard lock(ctx.store.mu);
    if (!ctx.store.holdsRole()) return http::errorReply(res, 503, kRoleLost);
    a.state = ctx.store.state;
  }
  a.now = ctx.clock->unixNow();
  a.heartbeat_dead_threshold_seconds = ctx.config.heartbeat_dead_threshold_seconds;
  http::jsonReply(res, 200, json::toJson(a) + "\n");
}

std::string renderMasterMetrics(const ClusterState& state, int64_t now, int64_t deadThresholdSeconds,
                                const JournalTotals& totals, const ProcessFigures& f) {
  prom::Text t;
  const int64_t cutoff = now - deadThresholdSeconds;

  std::map<std::string, int> hostsBy = {{"alive", 0}, {"dead", 0}, {"maintenance", 0}};
  for (const auto& [host, n] : state.nodes) {
    if (n.maintenance_mode) hostsBy["maintenance"]++;
    hostsBy[n.last_heartbeat >= cutoff ? "alive" : "dead"]++;
  }
  t.family("tarvo_hosts", "gauge", "Hosts in the cluster state by state (maintenance counts hosts also alive or dead).");
  for (const auto& [s, n] : hostsBy) t.sample("tarvo_hosts", {{"state", s}}, n);

  t.family("tarvo_host_up", "gauge", "1 when the host's last heartbeat is within the dead threshold.");
  for (const auto& [host, n] : state.nodes) t.sample("tarvo_host_up", {{"host", host}}, n.last_heartbeat >= cutoff);
  t.family("tarvo_host_heartbeat_age_seconds", "gauge", "Seconds since the host's last heartbeat.");
  for (const auto& [host, n] : state.nodes)
    t.sample("tarvo_host_heartbeat_age_seconds", {{"host", host}}, static_cast<double>(now - n.last_heartbeat));
  t.family("tarvo_host_maintenance", "gauge", "1 when the host is in maintenance.");
  for (const auto& [host, n] : state.nodes) t.sample("tarvo_host_maintenance", {{"host", host}}, n.maintenance_mode);
  t.family("tarvo_host_ram_used_ratio", "gauge", "RAM in use over RAM installed, as last reported.");
  for (const auto& [host, n] : state.nodes)
    if (n.resources.ram_total_mb > 0)
      t.sample("tarvo_host_ram_used_ratio", {{"host", host}},
               static_cast<double>(n.resources.ram_used_mb) / static_cast<double>(n.resources.ram_total_mb));

  std::map<std::string, int> vmsByState;
  std::map<std::pair<std::string, std::string>, int> vmsByHost;
  struct Pending {
    int count = 0;
    int64_t oldest = 0;
  };
  std::map<std::string, Pending> pending;
  for (const auto& [uuid, vm] : state.vms) {
    vmsByState[vmStateName(vm.state)]++;
    vmsByHost[{vm.host_id, vmStateName(vm.state)}]++;
    if (vm.pending_action.empty()) continue;
    Pending& p = pending[vm.pending_action];
    p.count++;
    const int64_t since = vm.pending_action == action::kStartPendingDeps ? vm.dependency_wait_since : vm.pending_action_since;
    if (since > 0) p.oldest = std::max(p.oldest, now - since);
  }
  t.family("tarvo_vms", "gauge", "VMs in the cluster state by state.");
  for (const auto& [s, n] : vmsByState) t.sample("tarvo_vms", {{"state", s}}, n);
  t.family("tarvo_host_vms", "gauge", "VMs owned by each host, by state.");
  for (const auto& [k, n] : vmsByHost) t.sample("tarvo_host_vms", {{"host", k.first}, {"state", k.second}}, n);
  t.family("tarvo_orders_pending", "gauge", "VMs with an order not yet confirmed, by action.");
  for (const auto& [a, p] : pending) t.sample("tarvo_orders_pending", {{"action", a}}, p.count);
  t.family("tarvo_order_oldest_age_seconds", "gauge", "Age of the oldest order not yet confirmed, by action.");
  for (const auto& [a, p] : pending) t.sample("tarvo_order_oldest_age_seconds", {{"action", a}}, static_cast<double>(p.oldest));

  t.family("tarvo_failovers_total", "counter", "VM restarts ordered on another host after their owner died, cluster-wide.");
  t.sample("tarvo_failovers_total", static_cast<double>(kindCount(totals, decision::kFailover)));
  t.family("tarvo_failover_duration_seconds", "histogram",
           "From the dead owner's last heartbeat to the VM seen running on its new host.");
  t.histogram("tarvo_failover_duration_seconds", bounds(), totals.failover_seconds.buckets, totals.failover_seconds.sum,
              totals.failover_seconds.count);
  t.family("tarvo_migrations_total", "counter", "Live migrations by outcome, cluster-wide.");
  for (const auto& [label, kind] : std::initializer_list<std::pair<const char*, const char*>>{
           {"asked", decision::kMigrationAsked},
           {"done", decision::kMigrationDone},
           {"failed", decision::kMigrationFailed},
           {"stuck", decision::kMigrationStuck}})
    t.sample("tarvo_migrations_total", {{"outcome", label}}, static_cast<double>(kindCount(totals, kind)));
  t.family("tarvo_migration_duration_seconds", "histogram", "From a migration's order to its reported end.");
  t.histogram("tarvo_migration_duration_seconds", bounds(), totals.migration_seconds.buckets, totals.migration_seconds.sum,
              totals.migration_seconds.count);
  t.family("tarvo_role_changes_total", "counter", "Master role gained or lost, cluster-wide.");
  t.sample("tarvo_role_changes_total",
           static_cast<double>(kindCount(totals, decision::kRoleGained) + kindCount(totals, decision::kRoleLost)));
  t.family("tarvo_decisions_total", "counter", "Records of the decision journal by kind, cluster-wide.");
  for (const auto& [kind, n] : totals.kinds) t.sample("tarvo_decisions_total", {{"kind", kind}}, static_cast<double>(n));

  t.family("tarvo_scheduler_pass_duration_seconds", "summary", "Scheduler passes of this master process, state lock held.");
  t.sample("tarvo_scheduler_pass_duration_seconds_sum", f.schedulerPassSecondsSum);
  t.sample("tarvo_scheduler_pass_duration_seconds_count", static_cast<double>(f.schedulerPasses));
  t.family("tarvo_scheduler_last_pass_duration_seconds", "gauge", "The last scheduler pass of this master process.");
  t.sample("tarvo_scheduler_last_pass_duration_seconds", f.schedulerPassSeconds);
  t.family("tarvo_state_write_duration_seconds", "summary", "State file writes of this master process.");
  t.sample("tarvo_state_write_duration_seconds_sum", f.stateWriteSecondsSum);
  t.sample("tarvo_state_write_duration_seconds_count", static_cast<double>(f.stateWrites));
  t.family("tarvo_state_write_failures_total", "counter", "State file writes of this master process that failed.");
  t.sample("tarvo_state_write_failures_total", static_cast<double>(f.stateWriteFailures));
  t.family("tarvo_process_role_changes_total", "counter", "Master role gained or lost by this process.");
  t.sample("tarvo_process_role_changes_total", static_cast<double>(f.roleChanges));
  t.family("tarvo_journal_dropped_total", "counter", "Decisions not journalled because the queue was full.");
  t.sample("tarvo_journal_dropped_total", static_cast<double>(f.journalDropped));
  t.family("tarvo_journal_write_failures_total", "counter", "Journal writes that the shared storage refused.");
  t.sample("tarvo_journal_write_failures_total", static_cast<double>(f.journalWriteFailures));
  return t.str();
}

}  // namespace tarvo::guard

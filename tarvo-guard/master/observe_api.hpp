#pragma once
// What the master shows of itself: the decision journal ("/api/v1/events") and the
// Prometheus metrics ("/metrics"), both behind the API's token.

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/journal/journal.hpp"
#include "tarvo-guard/journal/status_answer.hpp"

namespace tarvo::guard {

const ApiRoutes& observeRoutes();

// "/api/v1/events?cursor=N&limit=M": {"events": [...], "next_cursor": N}, oldest first.
void handleEvents(GuardContext& ctx, const http::Request& req, http::Response& res);
void handleMetrics(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/status": the cluster state as the master holds it, with the master's clock and
// dead threshold, so that a reader judges heartbeat ages as the master does.
void handleStatus(GuardContext& ctx, const http::Request& req, http::Response& res);

inline constexpr size_t kDefaultEventsLimit = 100;
inline constexpr size_t kMaxEventsLimit = 1000;

struct EventsQuery {
  std::optional<uint64_t> cursor;
  size_t limit = kDefaultEventsLimit;
};
// The query's values, or what is wrong with them.
Result<EventsQuery> parseEventsQuery(const std::string& cursor, const std::string& limit);

// The figures of this process that the metrics show beside the cluster's.
struct ProcessFigures {
  uint64_t schedulerPasses = 0;
  double schedulerPassSeconds = 0, schedulerPassSecondsSum = 0;
  uint64_t stateWrites = 0, stateWriteFailures = 0;
  double stateWriteSecondsSum = 0;
  uint64_t roleChanges = 0;
  uint64_t journalDropped = 0, journalWriteFailures = 0;
};

// The metrics page: the state as the master holds it at `now`, the journal's totals
// (which outlive a change of master) and this process's figures.
std::string renderMasterMetrics(const ClusterState& state, int64_t now, int64_t deadThresholdSeconds,
                                const JournalTotals& totals, const ProcessFigures& figures);

}  // namespace tarvo::guard

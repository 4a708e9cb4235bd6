#pragma once
// Heartbeat intake: folds one host's report into the cluster state and confirms the
// orders it shows to be done.

#include <functional>
#include <string>

#include "common/http/message.hpp"
#include "common/records.hpp"

namespace tarvo::guard {

struct GuardContext;

using LogSink = std::function<void(const std::string&)>;

// How far a host's clock may run ahead of the master's before its stamps are not trusted.
inline constexpr int64_t kHeartbeatClockAllowance = 10;

// The process logger as a sink.
LogSink defaultLogSink();

// Merges payload into state.nodes and state.vms. The caller holds the state lock.
// A heartbeat stamped earlier than the one recorded for its host arrived late (held up
// in the network or behind the lock) and is ignored whole: false, nothing changed. A
// recorded stamp ahead of the master's clock (now) came from a host clock set wrong and
// blocks nothing.
bool saveHeartbeatMemory(ClusterState& state, const HeartbeatPayload& payload, int64_t now,
                         const LogSink& log = defaultLogSink());

// What is wrong with a heartbeat's address, or "" when it may be stored. host_ip goes into
// the agents' URLs and the migration URIs, so it is held to the rule of a migration
// target.
std::string heartbeatProblem(const HeartbeatPayload& payload);

// A migration confirmed done: the VM belongs to host, and the order and the record of
// earlier failed attempts go.
void confirmMigration(VMRecord& vm, const std::string& host);

// "/api/v1/heartbeat": merge, write the state file, answer {"status": "ok"}; an ignored
// late heartbeat is answered 409 and writes nothing.
void handleHeartbeat(GuardContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::guard

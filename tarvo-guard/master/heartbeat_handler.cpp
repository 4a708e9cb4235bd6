#include <mutex>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/textfmt.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/master/heartbeat.hpp"

namespace tarvo::guard {

void handleHeartbeat(GuardContext& ctx, const http::Request& req, http::Response& res) {
  if (req.method != "POST") return http::plainError(res, 405);
  HeartbeatPayload payload;
  if (!json::fromJson(req.body, payload).ok()) return http::plainError(res, 400);
  // A bad address is dropped, not the heartbeat: refusing it would make a running host
  // look dead and start its VMs a second time elsewhere.
  if (std::string problem = heartbeatProblem(payload); !problem.empty()) {
    logf("[MASTER-WARNING] Heartbeat from node {}: {}; its address is not stored",
         tarvo::quoted(logValue(payload.host_id)), logValue(problem));
    payload.host_ip.clear();
  }

  std::lock_guard lock(ctx.store.mu);
  if (!ctx.store.holdsRole()) return http::errorReply(res, 503, kRoleLost);
  if (!saveHeartbeatMemory(ctx.store.state, payload, ctx.clock->unixNow()))
    return http::errorReply(res, 409, "heartbeat older than the last one recorded for this host");
  if (auto saved = ctx.store.flushStateToDisk(); saved.is(Code::kRoleLost))
    return http::errorReply(res, 503, saved.error());
  else if (!saved) return http::plainError(res, 500);
  res.status = 200;
  res.body = R"({"status": "ok"})";
}

http::Handler heartbeatHandler(GuardContext& ctx) {
  return [&ctx](const http::Request& req, http::Response& res) { handleHeartbeat(ctx, req, res); };
}

}  // namespace tarvo::guard


#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/textfmt.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/master/heartbeat.hpp"

namespace tarvo::guard {

void handleHeartbeat(GuardContext& ctx, const http::Request& req, http::Response& res) {
  HeartbeatPayload payload;
  if (!json::fromJson(req.body, payload).ok()) return http::plainError(res, 400);
  // A bad address is dropped, not the heartbeat: refusing it would make a running host
  // look dead and start its VMs a second time elsewhere.
  if (std::string problem = heartbeatProblem(payload); !problem.empty()) {
    logf("[MASTER-WARNING] Heartbeat from node {}: {}; its address is not stored",
         tarvo::quoted(logValue(payload.host_id)), logValue(problem));
    payload.host_ip.clear();
  }

  MasterWrite write(ctx, res, SaveFailure::Plain);
  if (!write) return;
  if (!saveHeartbeatMemory(write.state(), payload, ctx.clock->unixNow()))
    return http::errorReply(res, 409, "heartbeat older than the last one recorded for this host");
  if (!write.save()) return;
  res.status = 200;
  res.body = R"({"status": "ok"})";
}

}  // namespace tarvo::guard

#include "tarvo-guard/core/peers.hpp"

#include "common/log.hpp"

namespace tarvo::guard {

Result<void> setNodeEcoMode(PeerClient& peers, const std::string& hostIp) {
  HttpResult r = peers.bootAgentRequest(hostIp, "/power/eco");
  if (!r.ok()) return Error{Code::kUnavailable, r.error()};
  if (r->status != 200) return Error{fmt::format("invalid status code: {}", r->status)};
  return {};
}

Result<void> wakeUpNodeToBoost(PeerClient& peers, const std::string& hostIp, Clock& clock) {
  logf("[GREEN-MODE] Sending wakeup (Boost) command to node IP {}...", hostIp);
  for (int attempt = 0; attempt < 3; ++attempt) {
    HttpResult r = peers.bootAgentRequest(hostIp, "/power/boost");
    if (r.ok() && r->status == 200) {
      logf("[GREEN-MODE] Node {} confirmed in Boost-Profile.", hostIp);
      return {};
    }
    clock.sleepSeconds(1);
  }
  return Error{Code::kUnavailable, fmt::format("timeout waking up node {}", hostIp)};
}

}  // namespace tarvo::guard

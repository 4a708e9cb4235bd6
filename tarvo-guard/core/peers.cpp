#include "tarvo-guard/core/peers.hpp"

#include "common/log.hpp"

namespace tarvo::guard {

std::string setNodeEcoMode(PeerClient& peers, const std::string& hostIp) {
  HttpResult r = peers.bootAgentRequest(hostIp, "/power/eco");
  if (!r.ok()) return r.error;
  if (r.answer->status != 200) return fmt::format("invalid status code: {}", r.answer->status);
  return {};
}

std::string wakeUpNodeToBoost(PeerClient& peers, const std::string& hostIp, Clock& clock) {
  logf("[GREEN-MODE] Sending wakeup (Boost) command to node IP {}...", hostIp);
  for (int attempt = 0; attempt < 3; ++attempt) {
    HttpResult r = peers.bootAgentRequest(hostIp, "/power/boost");
    if (r.ok() && r.answer->status == 200) {
      logf("[GREEN-MODE] Node {} confirmed in Boost-Profile.", hostIp);
      return {};
    }
    clock.sleepSeconds(1);
  }
  return fmt::format("timeout waking up node {}", hostIp);
}

}  // namespace tarvo::guard

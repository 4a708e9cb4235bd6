#pragma once
// The daemon's two HTTP clients as one small interface: the boot agents on port 8082
// and the master's REST API on port 8080. The real implementation sits on libcurl
// (peer_client.cpp); tests use a fake.

#include <chrono>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace tarvo::guard {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Either an answer (any status) or a transport error (Code::kUnavailable).
using HttpResult = Result<HttpAnswer>;

class PeerClient {
 public:
  virtual ~PeerClient() = default;
  // bootAgentRequest: GET <bootScheme>://host:8082<path> with the boot token.
  virtual HttpResult bootAgentRequest(const std::string& host, const std::string& path) = 0;
  // apiPostToNodeBoot: POST of a JSON body to a boot agent, with the boot token.
  virtual HttpResult apiPostToNodeBoot(const std::string& host, const std::string& path,
                                       const std::string& body) = 0;
  // apiPost: POST of a JSON body to the master's REST API (token when auth is on).
  virtual HttpResult apiPost(const std::string& host, const std::string& path,
                             const std::string& body) = 0;
  // apiPost with a time limit of its own, for a request the master holds open.
  virtual HttpResult apiPostWithin(const std::string& host, const std::string& path, const std::string& body,
                                   std::chrono::milliseconds limit) {
    (void)limit;
    return apiPost(host, path, body);
  }
};

Result<void> setNodeEcoMode(PeerClient& peers, const std::string& hostIp);
Result<void> wakeUpNodeToBoost(PeerClient& peers, const std::string& hostIp, Clock& clock);

}  // namespace tarvo::guard

#pragma once
// The daemon's HTTP clients on libcurl: boot agents (port 8082, boot token always sent)
// and the master's REST API (port 8080, token only with "api_require_auth"). Over
// HTTPS both trust only the configured CA file, speak TLS 1.2 with the four suites,
// check the peer's IP address against the certificate's subject alternative names and
// present the client certificate when one is configured. Each exchange is limited to
// 5 seconds in all. Safe for concurrent use; idle connections are kept for reuse.

#include <memory>
#include <string>

#include "common/layout.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/peers.hpp"

namespace tarvo::guard {

class CurlPeerClient : public PeerClient {
 public:
  // Ports are fixed in the daemon; tests point them at their own servers.
  explicit CurlPeerClient(int bootPort = kBootPort, int apiPort = kApiPort);
  ~CurlPeerClient() override;
  CurlPeerClient(const CurlPeerClient&) = delete;
  CurlPeerClient& operator=(const CurlPeerClient&) = delete;

  // Start-up set-ups (logs; fatal on bad files). Call before any request.
  void initBootAgentClient(const GuardConfig& cfg);
  void initAPIClient(const GuardConfig& cfg, const std::string& apiToken);

  HttpResult bootAgentRequest(const std::string& host, const std::string& path) override;
  HttpResult apiPostToNodeBoot(const std::string& host, const std::string& path,
                               const std::string& body) override;
  HttpResult apiPost(const std::string& host, const std::string& path, const std::string& body) override;
  HttpResult apiPostWithin(const std::string& host, const std::string& path, const std::string& body,
                           std::chrono::milliseconds limit) override;

  const std::string& bootScheme() const;
  const std::string& apiScheme() const;

  struct Client;

 private:
  std::unique_ptr<Client> boot_;
  std::unique_ptr<Client> api_;
  std::string bootToken_;
  std::string apiToken_;
  bool apiSendsToken_ = true;
  int bootPort_;
  int apiPort_;
};

// The daemon's entry points: the first creates the process-wide client in ctx.peers
// (kept for the life of the process) and sets up its boot-agent side; the second its
// master side, with ctx.apiToken from initAPISecurity.
void initBootAgentClient(GuardContext& ctx);
void initAPIClient(GuardContext& ctx);

}  // namespace tarvo::guard

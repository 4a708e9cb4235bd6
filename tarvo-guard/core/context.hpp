#pragma once
// The daemon's process-wide values in one object, handed to every component. Tests build
// one with fakes and temporary directories.

#include <atomic>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"
#include "tarvo-guard/core/config.hpp"
#include "tarvo-guard/core/peers.hpp"
#include "tarvo-guard/core/state_store.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tarvo::guard {

struct GuardContext {
  explicit GuardContext(Layout l = defaultLayout()) : layout(l), store(l) {}

  GuardConfig config;        // completed at start, read-only afterwards
  std::string nodeName;      // this host's key in the cluster state
  Layout layout;
  Clock* clock = &realClock();
  std::atomic<bool> isMaster{false};
  StateStore store;          // clusterState and stateMutex
  PeerClient* peers = nullptr;  // bootAgentClient and apiClient
  CommandRunner* runner = &processRunner();
  std::string apiToken;      // the REST API bearer token (empty only with auth off)
  std::shared_ptr<boost::asio::ssl::context> apiTls;  // REST server TLS settings; null: plain HTTP
};

}  // namespace tarvo::guard

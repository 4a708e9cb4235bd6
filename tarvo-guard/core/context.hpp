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
#include "tarvo-guard/journal/journal.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tarvo::guard {

// Figures of this process for the metrics; the cluster's own come from the state and the
// journal.
struct GuardStats {
  std::atomic<uint64_t> schedulerPasses{0};
  std::atomic<double> schedulerPassSeconds{0};  // the last pass, lock held
  std::atomic<double> schedulerPassSecondsSum{0};
  std::atomic<uint64_t> roleChanges{0};
};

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
  JournalSink* journal = &nullJournal();  // the decision journal; its reader's path below
  std::string journalPath;                // empty: no journal to read
  GuardStats stats;
};

}  // namespace tarvo::guard

#pragma once
// Workers waiting on the master for their next order. A worker names the orders it last
// saw (orderDigest); the master answers as soon as a state write changes them, so an
// order is acted on at once instead of at the worker's next cycle. The orders themselves
// still travel through the state file: a wake-up only tells the worker to read it now.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/records.hpp"

namespace tarvo::guard {

// POST /api/v1/orders/wait: a worker's wait for its next order. The master answers with
// the host's current orders as soon as they differ from `seen`, or after wait_ms (at most
// kMaxOrderWaitMs) with them unchanged.
inline constexpr const char* kOrderWaitPath = "/api/v1/orders/wait";
inline constexpr int64_t kMaxOrderWaitMs = 30000;

struct OrderWaitRequest {
  std::string host_id;
  std::string seen;  // orderDigest as the last answer gave it
  int64_t wait_ms = 0;

  static void fields(auto& s, auto& v) {
    v("host_id", s.host_id);
    v("seen", s.seen);
    v("wait_ms", s.wait_ms);
  }
};

struct OrderWaitAnswer {
  std::string orders;  // orderDigest now

  static void fields(auto& s, auto& v) { v("orders", s.orders); }
};

// What the worker of `host` acts on (the starts aimed at it; the stops, destructions and
// migrations of what it owns), as a short text that changes whenever any of them does. ""
// when there is none.
std::string orderDigest(const ClusterState& state, const std::string& host);

// One waiting worker, as the master's REST route holds it.
class OrderWaiter {
 public:
  virtual ~OrderWaiter() = default;
  // Answers with the host's orders now; called at most once.
  virtual void wake(const std::string& digest) = 0;
  // Already answered (its deadline passed) or gone.
  virtual bool over() const = 0;
};

class OrderWaits {
 public:
  // Hosts are few; the bound only keeps a client that invents names from piling up
  // waiters.
  static constexpr size_t kDefaultLimit = 1024;
  explicit OrderWaits(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Caller holds stateMutex, so no write slips between the look at the state and the
  // start of the wait. Wakes at once when the host's orders differ from `seen`;
  // otherwise keeps the waiter (replacing, and waking, an earlier one of the same host).
  // False, with nothing kept or woken, when the bound is reached.
  bool wait(const ClusterState& state, const std::string& host, const std::string& seen,
            std::shared_ptr<OrderWaiter> waiter);
  // After each write of the state file (caller holds stateMutex): wakes every waiter
  // whose host's orders changed.
  void written(const ClusterState& state);
  // The master role is lost: every waiter is let go without an answer (the REST server
  // closes their connections). Does not need stateMutex.
  void releaseAll();
  // Waiters not yet answered.
  size_t waiting() const;

 private:
  struct Entry {
    std::string seen;
    std::shared_ptr<OrderWaiter> waiter;
  };
  void prune();  // under mu_

  mutable std::mutex mu_;
  size_t limit_;
  std::map<std::string, Entry> byHost_;
};

}  // namespace tarvo::guard

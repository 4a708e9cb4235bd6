#pragma once
// The pause between two cycles of the node main loop, spent waiting on the master for a
// new order for this host (a long-poll, order_waits.hpp), so the cycle that carries the
// order out starts at once. With the master unreachable, a plain sleep as before.

#include <optional>
#include <string>

#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// The wait request for `left` seconds of pause: the master holds it at most that long.
std::string orderWaitBody(const std::string& host, const std::string& seen, double left);

// The master's answer: the host's orders now; none when it is not a good one.
std::optional<std::string> parseOrderWaitAnswer(long status, const std::string& body);

class OrderWait {
 public:
  explicit OrderWait(GuardContext& ctx) : ctx_(ctx) {}

  // Returns after `seconds`, or as soon as the master has a new order for this host.
  void pause(double seconds);

 private:
  GuardContext& ctx_;
  std::string seen_;  // this host's orders as the master last told them
};

}  // namespace tarvo::guard

#include "tarvo-guard/worker/order_wait.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/json.hpp"
#include "tarvo-guard/core/order_waits.hpp"
#include "tarvo-guard/worker/support.hpp"

namespace tarvo::guard {

namespace {

// Beyond the master's hold, for the answer to arrive.
constexpr std::chrono::milliseconds kAnswerSlack{1000};

}  // namespace

std::string orderWaitBody(const std::string& host, const std::string& seen, double left) {
  OrderWaitRequest r;
  r.host_id = host;
  r.seen = seen;
  r.wait_ms = std::clamp<int64_t>(static_cast<int64_t>(std::floor(left * 1000)), 0, kMaxOrderWaitMs);
  return json::toJson(r);
}

std::optional<std::string> parseOrderWaitAnswer(long status, const std::string& body) {
  if (status != 200) return std::nullopt;
  OrderWaitAnswer a;
  if (!json::fromJson(body, a).ok()) return std::nullopt;
  return a.orders;
}

void OrderWait::pause(double seconds) {
  using steady = std::chrono::steady_clock;
  const auto start = steady::now();
  auto left = [&] { return seconds - std::chrono::duration<double>(steady::now() - start).count(); };
  // In whole milliseconds: what the requests took, not the microseconds around them.
  auto sleepRest = [&] { ctx_.clock->sleepSeconds(std::max(0.0, std::round(left() * 1000) / 1000)); };

  if (!ctx_.peers) return sleepRest();
  StateFileRead sr = readClusterState(ctx_);
  if (!sr.parsed || sr.state.master_ip.empty()) return sleepRest();
  const std::string master = sr.state.master_ip;

  // Each answer is either a change or the end of a hold of up to kMaxOrderWaitMs; a
  // master that answers early without a change cannot make this spin.
  const int rounds = 2 + static_cast<int>(seconds * 1000 / kMaxOrderWaitMs);
  for (int i = 0; i < rounds; ++i) {
    const double l = left();
    if (l <= 0) return;
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(l * 1000)) + kAnswerSlack;
    HttpResult r = ctx_.peers->apiPostWithin(master, kOrderWaitPath, orderWaitBody(ctx_.nodeName, seen_, l), limit);
    auto orders = r.ok() ? parseOrderWaitAnswer(r->status, r->body) : std::nullopt;
    // Unreachable, refusing, or too busy to hold the wait: the plain sleep.
    if (!orders) return sleepRest();
    const bool fresh = *orders != seen_;
    seen_ = std::move(*orders);
    // Orders that went away need no cycle; new ones do.
    if (fresh && !seen_.empty()) return;
  }
  sleepRest();
}

}  // namespace tarvo::guard

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/json.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/core/order_waits.hpp"
#include "tarvo-guard/master/routes.hpp"

namespace tarvo::guard {

namespace {

http::Response ordersAnswer(const std::string& digest) {
  http::Response res;
  http::jsonReply(res, 200, json::toJson(OrderWaitAnswer{digest}));
  return res;
}

// A waiting worker as the frame holds its request: answered through the deferred reply.
class ReplyWaiter : public OrderWaiter {
 public:
  explicit ReplyWaiter(std::shared_ptr<http::Reply> reply) : reply_(std::move(reply)) {}
  void wake(const std::string& digest) override { reply_->send(ordersAnswer(digest)); }
  bool over() const override { return reply_->done(); }

 private:
  std::shared_ptr<http::Reply> reply_;
};

}  // namespace

void handleOrderWait(GuardContext& ctx, const http::Request& req, http::Response& res) {
  OrderWaitRequest in;
  if (!json::fromJson(req.body, in).ok() || in.host_id.empty()) return http::plainError(res, 400);
  const auto within = std::chrono::milliseconds(std::clamp<int64_t>(in.wait_ms, 0, kMaxOrderWaitMs));

  std::lock_guard lock(ctx.store.mu);
  if (!ctx.store.holdsRole()) return http::errorReply(res, 503, kRoleLost);
  const std::string now = orderDigest(ctx.store.state, in.host_id);
  if (now != in.seen || within.count() == 0) return http::jsonReply(res, 200, json::toJson(OrderWaitAnswer{now}));
  // Unchanged at the deadline: the same digest.
  auto reply = http::deferAnswer(within, ordersAnswer(now));
  // Not run by the frame: nothing could answer later.
  if (!reply) return http::jsonReply(res, 200, json::toJson(OrderWaitAnswer{now}));
  auto waiter = std::make_shared<ReplyWaiter>(reply);
  // At the bound the worker falls back to its own sleep.
  if (!ctx.store.orderWaits.wait(ctx.store.state, in.host_id, in.seen, waiter)) {
    http::Response busy;
    http::errorReply(busy, 503, "too many workers waiting");
    reply->send(std::move(busy));
  }
}

}  // namespace tarvo::guard

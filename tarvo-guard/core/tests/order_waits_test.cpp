// Which state writes wake which waiting worker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo-guard/core/order_waits.hpp"

namespace tarvo::guard {
namespace {

class FakeWaiter : public OrderWaiter {
 public:
  void wake(const std::string& digest) override {
    ++wakes;
    got = digest;
  }
  bool over() const override { return wakes > 0 || expired; }
  int wakes = 0;
  bool expired = false;
  std::string got;
};

VMRecord record(const std::string& host, const std::string& action = "", const std::string& target = "",
                int64_t since = 0) {
  VMRecord v;
  v.name = "vm";
  v.host_id = host;
  v.pending_action = action;
  v.target_host_id = target;
  v.pending_action_since = since;
  v.state = kStateRunning;
  return v;
}

// What each host is to act on, as the task pass of its worker reads the state.
TEST(OrderDigest, CountsWhatTheHostActsOn) {
  struct Case {
    const char* what;
    VMRecord vm;
    bool forA, forB;
  } cases[] = {
      {"start aimed at b", record("a", "START", "b"), false, true},
      {"start aimed at the owner", record("a", "START", "a"), true, false},
      {"stop", record("a", "STOP"), true, false},
      {"destroy", record("a", "DESTROY"), true, false},
      {"migrate from a to b", record("a", "MIGRATE", "b"), true, false},
      {"migrate without a target", record("a", "MIGRATE"), false, false},
      {"waiting for dependencies", record("a", "START_PENDING_DEPS", "a"), false, false},
      {"no action, a target left over", record("a", "", "b"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.vms["u1"] = c.vm;
    EXPECT_EQ(!orderDigest(st, "a").empty(), c.forA);
    EXPECT_EQ(!orderDigest(st, "b").empty(), c.forB);
  }
  // The same order given again is a new one.
  ClusterState st;
  st.vms["u1"] = record("a", "STOP", "", 100);
  std::string first = orderDigest(st, "a");
  st.vms["u1"].pending_action_since = 200;
  EXPECT_NE(orderDigest(st, "a"), first);
}

TEST(OrderWaits, AWriteWakesOnlyTheHostsWhoseOrdersChanged) {
  OrderWaits waits;
  ClusterState st;
  st.vms["u1"] = record("a");
  st.vms["u2"] = record("b", "MIGRATE", "c");  // under way: b has already seen it
  const std::string bSeen = orderDigest(st, "b");
  auto a = std::make_shared<FakeWaiter>();
  auto b = std::make_shared<FakeWaiter>();
  auto c = std::make_shared<FakeWaiter>();
  ASSERT_TRUE(waits.wait(st, "a", "", a));
  ASSERT_TRUE(waits.wait(st, "b", bSeen, b));
  ASSERT_TRUE(waits.wait(st, "c", "", c));
  EXPECT_EQ(waits.waiting(), 3u);

  waits.written(st);  // a heartbeat: nothing new for anyone
  EXPECT_EQ(a->wakes + b->wakes + c->wakes, 0);

  st.vms["u1"].pending_action = "STOP";
  waits.written(st);
  EXPECT_EQ(a->wakes, 1);
  EXPECT_EQ(a->got, orderDigest(st, "a"));
  EXPECT_EQ(b->wakes + c->wakes, 0);
  EXPECT_EQ(waits.waiting(), 2u);

  // The migration is confirmed: b's orders went away, which also answers it.
  st.vms["u2"] = record("c");
  waits.written(st);
  EXPECT_EQ(b->wakes, 1);
  EXPECT_EQ(b->got, "");
  EXPECT_EQ(c->wakes, 0);
}

TEST(OrderWaits, AnswersAtOnceReplacesAndBounds) {
  OrderWaits waits(2);
  ClusterState st;
  st.vms["u1"] = record("a", "STOP");

  // Orders the worker has not seen yet: answered at once, nothing kept.
  auto now = std::make_shared<FakeWaiter>();
  ASSERT_TRUE(waits.wait(st, "a", "", now));
  EXPECT_EQ(now->wakes, 1);
  EXPECT_EQ(waits.waiting(), 0u);

  // A second wait of one host replaces (and answers) the first.
  auto first = std::make_shared<FakeWaiter>();
  auto second = std::make_shared<FakeWaiter>();
  ASSERT_TRUE(waits.wait(st, "b", "", first));
  ASSERT_TRUE(waits.wait(st, "b", "", second));
  EXPECT_EQ(first->wakes, 1);
  EXPECT_EQ(second->wakes, 0);
  EXPECT_EQ(waits.waiting(), 1u);

  // At the bound a new host is refused; one whose wait ended makes room.
  auto c = std::make_shared<FakeWaiter>();
  ASSERT_TRUE(waits.wait(st, "c", "", c));
  auto d = std::make_shared<FakeWaiter>();
  EXPECT_FALSE(waits.wait(st, "d", "", d));
  EXPECT_EQ(d->wakes, 0);
  c->expired = true;
  EXPECT_TRUE(waits.wait(st, "d", "", d));

  // Losing the role lets every waiter go unanswered.
  waits.releaseAll();
  EXPECT_EQ(waits.waiting(), 0u);
  st.vms["u2"] = record("d", "STOP");
  waits.written(st);
  EXPECT_EQ(d->wakes, 0);
}

}  // namespace
}  // namespace tarvo::guard

// A worker's pause waiting on the master for its next order, over the master's REST
// server on loopback: the wake-up, the end of a hold, and a master that goes away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarvo-guard/core/order_waits.hpp"
#include "tarvo-guard/core/peer_client.hpp"
#include "tarvo-guard/master/tests/api_fixture.hpp"
#include "tarvo-guard/worker/order_wait.hpp"

namespace tarvo::guard {
namespace {

using testing::ApiFixture;
using steady = std::chrono::steady_clock;

class OrderWaitTest : public ApiFixture {
 protected:
  void SetUp() override {
    addNode("w", "127.0.0.1");
    addVM("u-1", "vm1", "w", kStateShutOff);
    ctx.store.state.master_ip = "127.0.0.1";
    flush();
    client = std::make_unique<CurlPeerClient>(1, server->port());
    GuardConfig cfg;
    cfg.api_require_tls = false;
    client->initAPIClient(cfg, kToken);
    worker.nodeName = "w";
    worker.clock = &workerClock;
    worker.peers = client.get();
  }

  // Runs one pause on its own thread until the master holds it.
  void startPause(double seconds) {
    done = false;
    paused = std::thread([this, seconds] {
      wait.pause(seconds);
      done = true;
    });
    for (int i = 0; i < 2000 && ctx.store.orderWaits.waiting() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ctx.store.orderWaits.waiting(), 1u) << "the worker never waited on the master";
  }

  double finish() {
    auto t0 = steady::now();
    paused.join();
    return std::chrono::duration<double>(steady::now() - t0).count();
  }

  std::unique_ptr<CurlPeerClient> client;
  FakeClock workerClock{kNow};
  GuardContext worker{testing::layoutIn(dir)};
  OrderWait wait{worker};
  std::thread paused;
  std::atomic<bool> done{false};
};

TEST_P(OrderWaitTest, AWrittenOrderWakesTheWaitingWorker) {
  startPause(30);
  // A write that gives the host nothing new (a heartbeat, another host's order) leaves
  // it waiting.
  addNode("x", "10.0.0.9");
  addVM("u-2", "vm2", "x").pending_action = "STOP";
  flush();
  EXPECT_EQ(ctx.store.orderWaits.waiting(), 1u);
  EXPECT_FALSE(done);

  vm("u-1").pending_action = "START";
  vm("u-1").target_host_id = "w";
  flush();
  EXPECT_LT(finish(), 10);
  EXPECT_EQ(workerClock.unixNow(), kNow);  // woken, not slept out

  // The next pause holds on: the order is known now.
  startPause(30);
  EXPECT_FALSE(done);
  vm("u-1").pending_action = "";  // confirmed: orders that go away wake nobody
  vm("u-1").target_host_id = "";
  flush();
  vm("u-1").pending_action = "STOP";
  flush();
  EXPECT_LT(finish(), 10);
}

TEST_P(OrderWaitTest, TheHoldEndsWithThePause) {
  auto t0 = steady::now();
  startPause(0.3);
  finish();
  EXPECT_GE(std::chrono::duration<double>(steady::now() - t0).count(), 0.25);
  EXPECT_EQ(ctx.store.orderWaits.waiting(), 0u);
}

// The loop never stalls on a master that goes: it sleeps out the rest of its pause, as
// without the wait.
TEST_P(OrderWaitTest, AMasterThatGoesAwayDoesNotStallTheLoop) {
  startPause(20);
  ctx.store.orderWaits.releaseAll();  // the role is lost: its waits are let go
  EXPECT_LT(finish(), 10);
  EXPECT_GE(workerClock.unixNow(), kNow + 19);

  server->close();
  serverThread.join();
  server.reset();
  auto t0 = steady::now();
  wait.pause(5);  // nobody listens
  EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), 5);
  EXPECT_GE(workerClock.unixNow(), kNow + 19 + 4);
}

INSTANTIATE_TEST_SUITE_P(Transport, OrderWaitTest, ::testing::Values(testing::Transport::Http),
                         testing::transportName);

}  // namespace
}  // namespace tarvo::guard

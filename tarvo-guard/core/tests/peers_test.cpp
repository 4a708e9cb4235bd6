#include "tarvo-guard/core/peers.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "tarvo-guard/core/testing/fake_peers.hpp"

namespace tarvo::guard {
namespace {

// Boot agents answering from a queue, then refusing the connection.
struct ScriptedPeers : testing::FakePeers {
  std::deque<HttpResult> script;
  ScriptedPeers() {
    bootScript = [this](const Call&) {
      if (script.empty()) return HttpResult{Error{Code::kUnavailable, "connection refused"}};
      HttpResult r = script.front();
      script.pop_front();
      return r;
    };
  }
};

HttpResult status(long s) { return HttpResult{HttpAnswer{s, "body"}}; }
HttpResult failure(std::string e) { return HttpResult{Error{Code::kUnavailable, std::move(e)}}; }

TEST(SetNodeEcoMode, Outcomes) {
  struct Case {
    HttpResult answer;
    std::string want;
  } cases[] = {
      {status(200), ""},
      {status(401), "invalid status code: 401"},
      {status(500), "invalid status code: 500"},
      {failure("Connection refused"), "Connection refused"},
  };
  for (const auto& c : cases) {
    ScriptedPeers peers;
    peers.script.push_back(c.answer);
    std::string logged;
    {
      tarvo::testing::LogCapture log;
      EXPECT_EQ(setNodeEcoMode(peers, "10.0.0.5").error(), c.want);
      logged = log.text();
    }
    EXPECT_EQ(peers.bootLines(), std::vector<std::string>{"10.0.0.5/power/eco"}) << "one attempt only";
    EXPECT_EQ(logged, "") << "nothing logged";
  }
}

TEST(WakeUpNodeToBoost, ThreeAttemptsWithPausesThenTimeout) {
  ScriptedPeers peers;
  peers.script = {failure("refused"), status(503), failure("timeout")};
  FakeClock clock(1000);
  std::string log;
  {
    tarvo::testing::LogCapture capture;
    EXPECT_EQ(wakeUpNodeToBoost(peers, "10.0.0.7", clock).error(), "timeout waking up node 10.0.0.7");
    log = capture.text();
  }
  EXPECT_EQ(peers.bootLines().size(), 3u);
  for (const auto& c : peers.bootLines()) EXPECT_EQ(c, "10.0.0.7/power/boost");
  EXPECT_EQ(clock.unixNow(), 1003) << "a one-second pause after every failed attempt";
  EXPECT_NE(log.find("[GREEN-MODE] Sending wakeup (Boost) command to node IP 10.0.0.7...\n"), std::string::npos);
  EXPECT_EQ(log.find("confirmed"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(WakeUpNodeToBoost, SucceedsOnALaterAttempt) {
  ScriptedPeers peers;
  peers.script = {status(500), status(200)};
  FakeClock clock(1000);
  std::string log;
  {
    tarvo::testing::LogCapture capture;
    EXPECT_EQ(wakeUpNodeToBoost(peers, "10.0.0.8", clock).error(), "");
    log = capture.text();
  }
  EXPECT_EQ(peers.bootLines().size(), 2u);
  EXPECT_EQ(clock.unixNow(), 1001);
  EXPECT_NE(log.find("[GREEN-MODE] Node 10.0.0.8 confirmed in Boost-Profile.\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::guard

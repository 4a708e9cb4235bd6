#include "tarvo-guard/core/peers.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "common/log.hpp"

namespace tarvo::guard {
namespace {

// Answers boot-agent requests from a script, recording every path asked for.
class ScriptedPeers : public PeerClient {
 public:
  std::deque<HttpResult> script;
  std::vector<std::string> calls;

  HttpResult bootAgentRequest(const std::string& host, const std::string& path) override {
    calls.push_back(host + path);
    if (script.empty()) return HttpResult{std::nullopt, "connection refused"};
    HttpResult r = script.front();
    script.pop_front();
    return r;
  }
  HttpResult apiPostToNodeBoot(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  HttpResult apiPost(const std::string&, const std::string&, const std::string&) override { return {}; }
};

HttpResult status(long s) { return HttpResult{HttpAnswer{s, "body"}, ""}; }
HttpResult failure(std::string e) { return HttpResult{std::nullopt, std::move(e)}; }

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
    std::string log;
    Logger::instance().setCapture(&log);
    EXPECT_EQ(setNodeEcoMode(peers, "10.0.0.5"), c.want);
    Logger::instance().setCapture(nullptr);
    EXPECT_EQ(peers.calls, std::vector<std::string>{"10.0.0.5/power/eco"}) << "one attempt only";
    EXPECT_EQ(log, "") << "nothing logged";
  }
}

TEST(WakeUpNodeToBoost, ThreeAttemptsWithPausesThenTimeout) {
  ScriptedPeers peers;
  peers.script = {failure("refused"), status(503), failure("timeout")};
  FakeClock clock(1000);
  std::string log;
  Logger::instance().setCapture(&log);
  EXPECT_EQ(wakeUpNodeToBoost(peers, "10.0.0.7", clock), "timeout waking up node 10.0.0.7");
  Logger::instance().setCapture(nullptr);
  EXPECT_EQ(peers.calls.size(), 3u);
  for (const auto& c : peers.calls) EXPECT_EQ(c, "10.0.0.7/power/boost");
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
  Logger::instance().setCapture(&log);
  EXPECT_EQ(wakeUpNodeToBoost(peers, "10.0.0.8", clock), "");
  Logger::instance().setCapture(nullptr);
  EXPECT_EQ(peers.calls.size(), 2u);
  EXPECT_EQ(clock.unixNow(), 1001);
  EXPECT_NE(log.find("[GREEN-MODE] Node 10.0.0.8 confirmed in Boost-Profile.\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::guard

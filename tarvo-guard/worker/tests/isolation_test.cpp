#include "tarvo-guard/worker/isolation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/testing/fake_hypervisor.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"

using namespace tarvo;
using namespace tarvo::guard;
using namespace tarvo::virt;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

TEST(IsolationRules, CutOffOnlyWhenNothingAnswers) {
  struct Case {
    const char* what;
    bool silent, agent;
    std::string address;
    bool addressUp, isolated;
  };
  const Case cases[] = {
      {"heartbeats still go through", false, false, "10.0.0.254", false, false},
      {"another host's agent answers", true, true, "10.0.0.254", false, false},
      {"the isolation address answers", true, false, "10.0.0.254", true, false},
      {"nothing answers", true, false, "10.0.0.254", false, true},
      {"no isolation address to tell a cut from a dead cluster", true, false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isolatedNow(c.silent, c.agent, c.address, c.addressUp), c.isolated);
  }
  EXPECT_FALSE(silentTooLong(1019, 1000, 20));
  EXPECT_TRUE(silentTooLong(1020, 1000, 20));
}

TEST(IsolationRules, TheMastersContactIsAnotherHostsHeartbeat) {
  ClusterState st;
  st.nodes["m"].last_heartbeat = 2000;  // its own, sent to itself
  EXPECT_EQ(masterContact(st, "m", 2000), std::nullopt);
  st.nodes["a"].last_heartbeat = 1500;
  st.nodes["b"].last_heartbeat = 1700;
  EXPECT_EQ(masterContact(st, "m", 2000), 1700);
  st.nodes["c"].last_heartbeat = 9000;  // a clock far ahead
  EXPECT_EQ(masterContact(st, "m", 2000), 2000);

  st.nodes["a"].host_ip = "10.0.0.1";
  st.nodes["m"].host_ip = "10.0.0.9";
  EXPECT_THAT(peerAddresses(st, "m"), ElementsAre("10.0.0.1"));
  for (int s : {1, 2, 3, 4, 7}) EXPECT_TRUE(poweredOn(s)) << s;
  for (int s : {0, 5, 6}) EXPECT_FALSE(poweredOn(s)) << s;
}

TEST(IsolationProbe, AnAcceptedOrRefusedConnectionIsAnAnswer) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int open = ntohs(a.sin_port);
  // A port nobody listens on: bound, never listening, so refused.
  Fd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  a.sin_port = 0;
  ASSERT_EQ(::bind(closed.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(closed.fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int refused = ntohs(a.sin_port);

  EXPECT_TRUE(tcpAnswers("127.0.0.1", {open}, 1000));
  EXPECT_TRUE(tcpAnswers("127.0.0.1", {refused}, 1000));
  EXPECT_FALSE(tcpAnswers("not an address", {open}, 1000));
  EXPECT_FALSE(tcpAnswers("127.0.0.1", {}, 1000));
}

class FakeProbe : public ReachabilityProbe {
 public:
  bool agents = false, address = false;
  int probes = 0;
  bool agentAnswers(const std::string&) override {
    std::lock_guard g(mu_);
    ++probes;
    return agents;
  }
  bool addressAnswers(const std::string&) override { return address; }

 private:
  std::mutex mu_;
};

class IsolationWatchTest : public ::testing::Test {
 protected:
  IsolationWatchTest() {
    Layout l;
    l.vmstore = dir.path("vmstore");
    EXPECT_EQ(makeDirs(l.vmstore).error(), "");
    ctx = std::make_unique<GuardContext>(l);
    ctx->nodeName = "node1";
    ctx->clock = &clock;
    ctx->config.isolation_response = "poweroff";
    ctx->config.isolation_seconds = 20;
    ctx->config.isolation_address = "10.0.0.254";
    hv.domains = {{"web", "u-web", kStateRunning, 0, ""}, {"db", "u-db", kStatePaused, 0, ""},
                  {"off", "u-off", kStateShutOff, 0, ""}, {"usb", "u-usb", kStateRunning, 0, ""}};
    ClusterState st;
    st.nodes["node1"].host_ip = "10.0.0.1";
    st.nodes["node2"].host_ip = "10.0.0.2";
    for (const auto& d : hv.domains) {
      st.vms["u-" + d.name].name = d.name;
      st.vms["u-" + d.name].host_id = "node1";
    }
    st.vms["u-usb"].has_passthrough = true;
    writeState(st);
  }
  void writeState(const ClusterState& s) {
    ASSERT_EQ(writeFile(ctx->layout.stateFile(), json::toJson(s, true)).error(), "");
  }
  std::vector<std::string> destroyed() const {
    std::vector<std::string> out;
    for (const auto& c : hv.calls)
      if (c.rfind("destroy ", 0) == 0 || c.rfind("create ", 0) == 0) out.push_back(c);
    return out;
  }

  tarvo::testing::TempDir dir{"tarvo-isolation"};
  FakeClock clock{1000};
  FakeHypervisor hv;
  FakeProbe probe;
  tarvo::testing::LogCapture logs;
  std::unique_ptr<GuardContext> ctx;
};

TEST_F(IsolationWatchTest, PowersOffOnceAndRestartsWhatStaysAssignedOnReturn) {
  IsolationWatch w(*ctx, hv, probe);
  EXPECT_FALSE(w.check(1000));
  clock.set(1019);
  EXPECT_FALSE(w.check(1000));
  EXPECT_EQ(probe.probes, 0);  // no probing while the silence is short

  // Silent, but another host answers: not isolated, said once.
  clock.set(1020);
  probe.agents = true;
  EXPECT_FALSE(w.check(1000));
  clock.set(1030);
  EXPECT_FALSE(w.check(1000));
  EXPECT_EQ(logs.count("but the agent of 10.0.0.2 answers: node node1 is not isolated."), 1u);

  probe.agents = false;
  clock.set(1040);
  EXPECT_TRUE(w.check(1000));
  EXPECT_TRUE(logs.contains("[ISOLATION] Node node1 is isolated: no contact with the cluster for 40s, no other "
                            "node's agent answers and neither does the isolation address 10.0.0.254. Powering "
                            "off its VMs."));
  EXPECT_THAT(destroyed(), ElementsAre("destroy web", "destroy db"));
  EXPECT_TRUE(logs.contains("[ISOLATION] VM 'usb' left running: pinned to this host's hardware (Passthrough)."));
  clock.set(1050);
  EXPECT_TRUE(w.check(1000));
  EXPECT_EQ(destroyed().size(), 2u);

  // Meanwhile the master moved db elsewhere; web is still left here.
  ClusterState st = readStateFile(ctx->layout.stateFile()).state;
  st.vms["u-db"].host_id = "node3";
  writeState(st);
  clock.set(1060);
  EXPECT_FALSE(w.check(1055));
  EXPECT_TRUE(logs.contains("[ISOLATION] Node node1 reaches the master again: rejoining the cluster."));
  EXPECT_TRUE(logs.contains("[ISOLATION] VM 'web' is still assigned here: started again."));
  EXPECT_THAT(destroyed(), ElementsAre("destroy web", "destroy db", "create web"));
}

TEST_F(IsolationWatchTest, TheIsolationAddressAloneKeepsAHostIn) {
  IsolationWatch w(*ctx, hv, probe);
  EXPECT_FALSE(w.check(0));
  probe.address = true;
  clock.set(1100);
  EXPECT_FALSE(w.check(0));
  EXPECT_TRUE(logs.contains("but the isolation address 10.0.0.254 answers"));
  ctx->config.isolation_address.clear();
  probe.address = false;
  clock.set(1200);
  EXPECT_FALSE(w.check(0));
  EXPECT_THAT(destroyed(), IsEmpty());
}

TEST_F(IsolationWatchTest, AMasterCountsOtherHostsHeartbeatsNotItsOwn) {
  IsolationWatch w(*ctx, hv, probe);
  ctx->isMaster.store(true);
  ctx->store.state.nodes["node1"].last_heartbeat = 1095;
  ctx->store.state.nodes["node2"].last_heartbeat = 1090;
  ctx->store.state.nodes["node2"].host_ip = "10.0.0.2";
  clock.set(1100);
  EXPECT_FALSE(w.check(1095));
  EXPECT_EQ(probe.probes, 0);
  clock.set(1125);
  EXPECT_TRUE(w.check(1124));  // its own heartbeat went through, to itself
  EXPECT_EQ(probe.probes, 1);
  EXPECT_TRUE(logs.contains("Powering off its VMs and releasing the master role."));

  // A master that knows no other host has nobody to hand its VMs to.
  IsolationWatch alone(*ctx, hv, probe);
  ctx->store.state.nodes.erase("node2");
  clock.set(2000);
  EXPECT_FALSE(alone.check(1999));
}

}  // namespace

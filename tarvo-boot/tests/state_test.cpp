#include <gmock/gmock.h>

#include "tarvo-boot/handlers.hpp"
#include "tarvo-boot/tests/fixture.hpp"

namespace tarvo::boot::test {
namespace {

using ::testing::ElementsAre;

// Simulated time whose pauses can change the world, as a mount appearing would.
class ScriptedClock : public FakeClock {
 public:
  std::function<void(int)> onSleep;  // called with the number of pauses so far
  int pauses = 0;
  void sleepSeconds(double s) override {
    FakeClock::sleepSeconds(s);
    ++pauses;
    if (onSleep) onSleep(pauses);
  }
};

class StateTest : public BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    ctx_.clock = &scripted_;
  }
  ScriptedClock scripted_;
  const std::string kOnline = "[OK] Storage condiviso online e scrivibile. Sincronizzazione cache locale...";
  const std::string kOffline = "[WARNING] Storage condiviso irraggiungibile o in lock! Fallback su cache locale.";
};

TEST_F(StateTest, OnlineStorageRefreshesCacheAndRemovesProbe) {
  put(ctx_.layout.stateFile(), "{\"state\": 1}");
  runPreFlightChecks(ctx_);
  EXPECT_EQ(scripted_.pauses, 0);
  EXPECT_EQ(get(ctx_.layout.bootCacheFile), "{\"state\": 1}");
  EXPECT_FALSE(pathExists(ctx_.layout.vmstore + "/.tarvo_write_test_node1"));
  EXPECT_THAT(logLines(), ElementsAre(kOnline));
  EXPECT_TRUE(runner_.calls().empty());
}

// The probe's name is in the shared directory: a link left there by anyone who can
// write it is replaced, and its target keeps its bytes.
TEST_F(StateTest, ProbeNeverWritesThroughALink) {
  put(ctx_.layout.stateFile(), "{\"state\": 1}");
  const std::string victim = ctx_.layout.vmstore + "/../victim.conf";
  put(victim, "keep me");
  std::filesystem::create_symlink(victim, ctx_.layout.vmstore + "/.tarvo_write_test_node1");
  runPreFlightChecks(ctx_);
  EXPECT_EQ(get(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ctx_.layout.vmstore + "/.tarvo_write_test_node1")));
  EXPECT_THAT(logLines(), ElementsAre(kOnline));
}

TEST_F(StateTest, UnwritableStorageTriesTenTimesAndKeepsCache) {
  // A plain file where the mount should be: it exists, but nothing can be written under it.
  std::filesystem::remove_all(ctx_.layout.vmstore);
  put(ctx_.layout.vmstore, "");
  put(ctx_.layout.bootCacheFile, "old cache");
  const int64_t start = scripted_.unixNow();
  runPreFlightChecks(ctx_);
  EXPECT_EQ(scripted_.pauses, 10);
  EXPECT_EQ(scripted_.unixNow() - start, 20);
  EXPECT_EQ(get(ctx_.layout.bootCacheFile), "old cache");
  EXPECT_THAT(logLines(), ElementsAre(kOffline));
}

TEST_F(StateTest, StorageAppearingOnFourthAttempt) {
  std::filesystem::remove_all(ctx_.layout.vmstore);
  scripted_.onSleep = [&](int n) {
    if (n == 3) put(ctx_.layout.stateFile(), "fresh");
  };
  runPreFlightChecks(ctx_);
  EXPECT_EQ(scripted_.pauses, 3);
  EXPECT_EQ(get(ctx_.layout.bootCacheFile), "fresh");
  EXPECT_THAT(logLines(), ElementsAre(kOnline));
}

TEST_F(StateTest, FirewallRulesAndHypervisorSocket) {
  put(ctx_.layout.iptablesRules(), "*filter\nCOMMIT\n");
  put(ctx_.layout.libvirtSocket, "");
  runner_.setScript([](const Command&) { return RecordingRunner::exited(1); });  // a failed restore is ignored
  runPreFlightChecks(ctx_);
  auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"iptables-restore"});
  EXPECT_EQ(calls[0].stdinData, "*filter\nCOMMIT\n");
  EXPECT_THAT(logLines(), ElementsAre("[OK] Regole di rete e firewall caricate.",
                                      "[OK] Hypervisor KVM locale pronto (Socket rilevato).", kOnline));
}

TEST_F(StateTest, LocalStateSources) {
  const std::string state = "{\"nodes\": {}, \"weird\": [1,\n2]}\x01";
  http::Request req;
  req.method = "POST";  // served like a GET

  put(ctx_.layout.stateFile(), state);
  EXPECT_EQ(makeDirs(std::filesystem::path(ctx_.layout.bootCacheFile).parent_path()).error(), "");
  http::Response fromStorage;
  handleLocalStateProxy(ctx_, req, fromStorage);
  EXPECT_EQ(fromStorage.status, 200);
  EXPECT_EQ(fromStorage.header("Content-Type"), "application/json");
  EXPECT_EQ(fromStorage.body, state);
  EXPECT_EQ(get(ctx_.layout.bootCacheFile), state);

  std::filesystem::remove(ctx_.layout.stateFile());
  http::Response fromCache;
  handleLocalStateProxy(ctx_, req, fromCache);
  EXPECT_EQ(fromCache.status, 200);
  EXPECT_EQ(fromCache.header("Content-Type"), "application/json");
  EXPECT_EQ(fromCache.body, state);

  std::filesystem::remove(ctx_.layout.bootCacheFile);
  http::Response neither;
  handleLocalStateProxy(ctx_, req, neither);
  EXPECT_EQ(neither.status, 500);
  EXPECT_EQ(neither.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(neither.body, "{\"error\": \"Storage unavailable and no local cache\"}\n");
}

// A FIFO in the state file's place would hold the request, a link to /dev/zero would fill
// memory: both are refused and logged, the cache answers instead; a cache that is itself
// refused leaves the usual 500.
TEST_F(StateTest, StateCopiesThatAreNoRegularFilesAreRefused) {
  put(ctx_.layout.bootCacheFile, "cached");
  ASSERT_EQ(::mkfifo(ctx_.layout.stateFile().c_str(), 0666), 0);
  http::Request req;
  http::Response fromCache;
  handleLocalStateProxy(ctx_, req, fromCache);
  EXPECT_EQ(fromCache.status, 200);
  EXPECT_EQ(fromCache.body, "cached");
  syncLocalCache(ctx_.layout);
  EXPECT_EQ(get(ctx_.layout.bootCacheFile), "cached");
  EXPECT_EQ(log_.count("[WARNING] Stato del cluster non letto: open " + ctx_.layout.stateFile() +
                       ": not a regular file (a FIFO)"),
            2u);

  std::filesystem::remove(ctx_.layout.bootCacheFile);
  std::filesystem::create_symlink("/dev/zero", ctx_.layout.bootCacheFile);
  http::Response neither;
  handleLocalStateProxy(ctx_, req, neither);
  EXPECT_EQ(neither.status, 500);
  EXPECT_EQ(log_.count("[WARNING] Stato del cluster non letto: open " + ctx_.layout.bootCacheFile +
                       ": not a regular file (a character device)"),
            1u);
}

TEST_F(StateTest, CacheRefreshLeavesNoTemporaryFiles) {
  put(ctx_.layout.stateFile(), "x");
  EXPECT_EQ(makeDirs(std::filesystem::path(ctx_.layout.bootCacheFile).parent_path()).error(), "");
  http::Request req;
  for (int i = 0; i < 3; ++i) {
    http::Response res;
    handleLocalStateProxy(ctx_, req, res);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/var/lib/tarvo"))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("local-state.json"));
}

}  // namespace
}  // namespace tarvo::boot::test

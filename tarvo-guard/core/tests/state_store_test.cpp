#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/core/state_store.hpp"

using namespace tarvo;
using namespace tarvo::guard;

namespace {

constexpr int64_t kTakeover = 1'800'000'000;

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { layout_.vmstore = dir_; }

  std::string readBack(const std::string& path) { return readFile(path).valueOr("<missing>"); }

  tarvo::testing::TempDir tmp_{"tarvo-store"};
  std::string dir_ = tmp_.path();
  Layout layout_;
};

// A volume that fills up while the state is written: writes past `bytes` fail (EFBIG),
// after the file was created and partly written, as on a nearly full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit r = saved_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_);
  }

 private:
  struct rlimit saved_{};
  void (*old_)(int) = nullptr;
};

VMRecord vm(const std::string& name, const std::string& host) {
  VMRecord v;
  v.name = name;
  v.host_id = host;
  v.state = kStateRunning;
  return v;
}

}  // namespace

TEST_F(StateStoreTest, FlushWritesIndentedFileWithoutTrailingNewline) {
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  store.state.master_node = "node-a";
  ASSERT_EQ(store.flushStateToDisk().error(), "");
  EXPECT_EQ(readBack(layout_.stateFile()), R"({
  "mode": "",
  "master_node": "node-a",
  "master_ip": "",
  "nodes": {},
  "vms": {},
  "storage_pools": {},
  "cluster_maintenance_mode": false
})");
  EXPECT_FALSE(pathExists(layout_.stateTmpFile()));
}

TEST_F(StateStoreTest, FlushReplacesStrayTemporaryAndUsesOpenMode) {
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  store.state.vms["b"] = vm("b", "h1");
  store.state.vms["a"] = vm("a", "h1");
  mode_t old = umask(0);
  std::string err = store.flushStateToDisk().error();
  umask(old);
  ASSERT_EQ(err, "");
  EXPECT_FALSE(pathExists(layout_.stateTmpFile()));
  struct stat st{};
  ASSERT_EQ(stat(layout_.stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::string text = readBack(layout_.stateFile());
  EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {")) << "keys in byte order";

  // A crash between write and rename leaves a stray temporary; the next write replaces it.
  ASSERT_EQ(writeFile(layout_.stateTmpFile(), "half a sta").error(), "");
  store.state.mode = "green";
  ASSERT_EQ(store.flushStateToDisk().error(), "");
  EXPECT_FALSE(pathExists(layout_.stateTmpFile()));
  EXPECT_EQ(readStateFile(layout_.stateFile()).state.mode, "green");
}

// Only the holder of the term whose state is in memory writes: a term that ended, or a
// later one whose takeover has not loaded the file yet, writes nothing.
TEST_F(StateStoreTest, FlushWritesOnlyInTheTermWhoseStateIsInMemory) {
  struct Case {
    const char* what;
    uint64_t held, adopted;
    bool writes;
  };
  const Case cases[] = {
      {"never master", 0, 0, false},
      {"the term began, its takeover has not run", 1, 0, false},
      {"the term holds", 1, 1, true},
      {"the term ended", 0, 1, false},
      {"a later term, not taken over yet", 2, 1, false},
      {"the later term taken over", 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(writeFile(layout_.stateFile(), "before").error(), "");
    StateStore store(layout_);
    store.holdTerm(c.held);
    store.adoptTerm(c.adopted);
    EXPECT_EQ(store.holdsRole(), c.writes);
    EXPECT_EQ(store.flushStateToDisk().error(), c.writes ? "" : kRoleLost);
    EXPECT_EQ(readBack(layout_.stateFile()) == "before", !c.writes);
    EXPECT_FALSE(pathExists(layout_.stateTmpFile()));
  }
}

TEST_F(StateStoreTest, FlushReportsWriteErrorAndLogsItOncePerRunOfFailures) {
  tarvo::testing::LogCapture log;
  Layout bad = layout_;
  bad.vmstore = dir_ + "/missing-dir";
  StateStore store(bad);
  store.holdTerm(1);
  store.adoptTerm(1);
  std::string err = store.flushStateToDisk().error();
  EXPECT_NE(err.find("tarvo-state.json.tmp"), std::string::npos) << err;
  EXPECT_EQ(store.flushStateToDisk().error(), err);
  const std::string alert = "[MASTER-ALERT] Unable to save cluster state: " + err +
                            ". Hosts act on the state last saved; the changes since stay in memory and are written "
                            "with the next save that succeeds.";
  const std::string first = "[STATE-ERROR] Unable to save cluster state: " + err;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{alert, first}));

  // The same run of failures with another reason: an error line, not a second alert.
  ASSERT_EQ(::mkdir(bad.vmstore.c_str(), 0700), 0);
  std::string full;
  {
    FileSizeLimit limit(16);
    full = store.flushStateToDisk().error();
  }
  EXPECT_NE(full.find("write " + bad.stateTmpFile() + ": " + errnoText(EFBIG)), std::string::npos) << full;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{alert, first, "[STATE-ERROR] Unable to save cluster state: " + full}));

  EXPECT_EQ(store.flushStateToDisk().error(), "");
  EXPECT_EQ(store.flushStateToDisk().error(), "");
  EXPECT_EQ(log.count("[STATE-ERROR] Cluster state saved again after failed writes"), 1);

  store.holdTerm(2);  // a lost role is the caller's answer, not a disk fault
  EXPECT_EQ(store.flushStateToDisk().error(), kRoleLost);
  EXPECT_EQ(log.lines().size(), 4u);

  // A later run is alerted again.
  store.holdTerm(1);
  std::filesystem::remove_all(bad.vmstore);
  EXPECT_EQ(store.flushStateToDisk().error(), err);
  EXPECT_EQ(log.count(alert), 2u);
}

// A volume that fills up during the write: the file keeps its last good state, the
// temporary file is gone (it would hold the volume's last free bytes), and the change
// stays in memory for the next save, which writes it once there is room again.
TEST_F(StateStoreTest, AWriteThatRunsOutOfSpaceKeepsTheFileWholeAndLeavesNoTemporary) {
  tarvo::testing::LogCapture log;
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  store.state.master_node = "node-a";
  ASSERT_EQ(store.flushStateToDisk().error(), "");
  const std::string good = readBack(layout_.stateFile());

  store.state.vms["web"] = vm("web", "h1");
  std::string err;
  {
    FileSizeLimit limit(good.size() + 8);  // room for about the old state, not the new
    err = store.flushStateToDisk().error();
  }
  EXPECT_NE(err.find("write " + layout_.stateTmpFile()), std::string::npos) << err;
  EXPECT_EQ(readBack(layout_.stateFile()), good);
  EXPECT_FALSE(pathExists(layout_.stateTmpFile()));
  EXPECT_EQ(store.state.vms.count("web"), 1u);

  ASSERT_EQ(store.flushStateToDisk().error(), "");
  EXPECT_EQ(readStateFile(layout_.stateFile()).state.vms.count("web"), 1u);
  EXPECT_FALSE(pathExists(layout_.stateTmpFile()));
  EXPECT_EQ(log.count("[MASTER-ALERT]"), 1u);  // the run of failures
  EXPECT_EQ(log.count("[STATE-ERROR] Cluster state saved again after failed writes"), 1u);
}

TEST_F(StateStoreTest, LoadMergesIntoMemory) {
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  store.state.mode = "green";
  store.state.vms["kept"] = vm("kept", "h1");
  store.state.vms["replaced"] = vm("old", "h1");
  store.state.vms["replaced"].boot_priority = 9;
  store.state.storage_pools["p"] = StoragePool{"p", "/p", "dir", "iso", true, 1};
  ASSERT_EQ(writeFile(layout_.stateFile(), R"({
    "MODE": "balanced", "master_node": 7, "master_ip": "10.0.0.9",
    "vms": {"replaced": {"name": "new"}, "added": {"name": "x", "host_id": "h2"}},
    "storage_pools": null, "extra": [1, 2]})").error(), "");
  store.loadStateFromDisk(kTakeover);
  EXPECT_EQ(store.state.mode, "balanced");       // case-insensitive key
  EXPECT_EQ(store.state.master_node, "");        // wrongly typed: skipped
  EXPECT_EQ(store.state.master_ip, "10.0.0.9");  // the rest applied
  ASSERT_EQ(store.state.vms.size(), 3u);
  EXPECT_EQ(store.state.vms["kept"].name, "kept");
  EXPECT_EQ(store.state.vms["replaced"].name, "new");
  EXPECT_EQ(store.state.vms["replaced"].boot_priority, 0);  // replaced whole
  EXPECT_EQ(store.state.vms["added"].host_id, "h2");
  EXPECT_TRUE(store.state.storage_pools.empty());  // null empties the map
}

TEST_F(StateStoreTest, LoadLeavesMemoryAloneWhenFileIsMissingOrCutOff) {
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  store.state.mode = "green";
  store.state.vms["a"] = vm("a", "h1");
  ClusterState before = store.state;

  store.loadStateFromDisk(kTakeover);  // no file yet
  EXPECT_EQ(store.state, before);

  ASSERT_EQ(store.flushStateToDisk().error(), "");
  std::string full = readBack(layout_.stateFile());
  ASSERT_EQ(writeFile(layout_.stateFile(), R"({"mode": "", "vms": null, )").error(), "");
  store.loadStateFromDisk(kTakeover);
  EXPECT_EQ(store.state, before);

  ASSERT_EQ(writeFile(layout_.stateFile(), full.substr(0, full.size() / 2)).error(), "");
  store.loadStateFromDisk(kTakeover);
  EXPECT_EQ(store.state, before);
}

// Whatever a takeover cannot take whole is kept aside, byte for byte, before the new
// master's first write replaces it, and an alert names where.
TEST_F(StateStoreTest, DamagedFileIsKeptAsideWithAnAlert) {
  StateStore good(layout_);
  good.holdTerm(1);
  good.adoptTerm(1);
  good.state.vms["a"] = vm("a", "h1");
  good.state.nodes["h1"].maintenance_mode = true;
  ASSERT_EQ(good.flushStateToDisk().error(), "");
  const std::string full = readBack(layout_.stateFile());
  struct Case {
    const char* what;
    std::string content;
    const char* error;  // "": not damaged
  };
  const Case cases[] = {
      {"cut in half", full.substr(0, full.size() / 2), "invalid JSON"},
      {"empty after a power loss", "", "unexpected end of JSON input"},
      {"a wrongly typed value", R"({"mode": 7})", "mode"},
      {"whole", full, ""},
  };
  tarvo::testing::LogCapture log;
  const std::string aside = layout_.stateFile() + ".damaged-" + [] {
    std::time_t t = kTakeover;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    std::filesystem::remove(aside);
    ASSERT_EQ(writeFile(layout_.stateFile(), c.content).error(), "");
    StateStore store(layout_);
    store.holdTerm(1);
    store.adoptTerm(1);
    store.loadStateFromDisk(kTakeover);
    if (!*c.error) {
      EXPECT_FALSE(pathExists(aside));
      EXPECT_EQ(log.text(), "");
      EXPECT_EQ(store.state, good.state);
      continue;
    }
    EXPECT_EQ(readBack(aside), c.content);
    EXPECT_EQ(readBack(layout_.stateFile()), c.content);  // left in place for now
    EXPECT_NE(log.text().find("[MASTER-ALERT] Cluster state file " + layout_.stateFile() + " is damaged ("),
              std::string::npos) << log.text();
    EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("kept aside as " + aside + "."), std::string::npos) << log.text();
  }
  // A second damaged takeover in the same second keeps the first copy.
  EXPECT_EQ(damagedStateName(layout_.stateFile(), kTakeover, [&](const std::string& n) { return n == aside; }),
            aside + "-1");
}

// What cannot even be read (here a directory in its place) is moved aside whole.
TEST_F(StateStoreTest, UnreadableFileIsMovedAside) {
  ASSERT_EQ(makeDirs(layout_.stateFile() + "/inside").error(), "");
  tarvo::testing::LogCapture log;
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  store.loadStateFromDisk(kTakeover);
  EXPECT_FALSE(pathExists(layout_.stateFile()));
  EXPECT_NE(log.text().find("is a directory): kept aside as " + layout_.stateFile() + ".damaged-"), std::string::npos)
      << log.text();
}

// Read under the state lock at a takeover: what would block the read (a FIFO without a
// writer) or feed it without end (a link to /dev/zero, a huge file) is refused at once and
// handled as damage, kept aside with an alert, so the new master goes on.
TEST_F(StateStoreTest, StateFileThatIsNoRegularFileOfSaneSizeIsKeptAside) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "not a regular file (a FIFO)"},
      {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)"},
      {"larger than the cap",
       [](const std::string& p) {
         ASSERT_EQ(writeFile(p, "").error(), "");
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxStateFileBytes) + 1), 0);
       },
       "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tarvo::testing::TempDir tmp("tarvo-store");
    Layout layout = layout_;
    layout.vmstore = tmp.path();
    c.plant(layout.stateFile());
    tarvo::testing::LogCapture log;
    StateStore store(layout);
    store.holdTerm(1);
    store.adoptTerm(1);
    store.loadStateFromDisk(kTakeover);
    EXPECT_EQ(log.count("[MASTER-ALERT] Cluster state file " + layout.stateFile() + " is damaged ("), 1u)
        << log.text();
    EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("kept aside as " + layout.stateFile() + ".damaged-"), std::string::npos) << log.text();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(layout.stateFile())));
    // The workers' reader refuses it the same way, and the term writes a fresh file.
    std::filesystem::create_symlink("/dev/zero", layout.stateFile() + ".zero");
    EXPECT_NE(readStateFile(layout.stateFile() + ".zero").error.find("character device"), std::string::npos);
    ASSERT_EQ(store.flushStateToDisk().error(), "");
    EXPECT_TRUE(readStateFile(layout.stateFile()).parsed);
  }
}

TEST_F(StateStoreTest, ReadStateFileParsesFreshCopy) {
  StateFileRead missing = readStateFile(layout_.stateFile());
  EXPECT_FALSE(missing.readable);
  EXPECT_NE(missing.error.find("no such file"), std::string::npos) << missing.error;

  ASSERT_EQ(writeFile(layout_.stateFile(), "{\"mode\": ").error(), "");
  StateFileRead cut = readStateFile(layout_.stateFile());
  EXPECT_TRUE(cut.readable);
  EXPECT_FALSE(cut.parsed);

  StateStore store(layout_);

  store.holdTerm(1);

  store.adoptTerm(1);
  store.state.master_ip = "10.1.1.1";
  store.state.vms["a"] = vm("a", "h1");
  ASSERT_EQ(store.flushStateToDisk().error(), "");
  StateFileRead ok = readStateFile(layout_.stateFile());
  ASSERT_TRUE(ok.parsed) << ok.error;
  EXPECT_EQ(ok.state, store.state);
}

// The file must hold exactly what encoding the whole state would give, whatever changed
// between two writes: entries added, changed, removed, first or last in their map.
TEST_F(StateStoreTest, EncodingReusesUnchangedEntriesWithoutChangingBytes) {
  StateStore store(layout_);
  store.holdTerm(1);
  store.adoptTerm(1);
  auto check = [&](const char* step) {
    const std::string whole = json::toJson(store.state, true);
    ASSERT_EQ(store.flushStateToDisk().error(), "") << step;
    EXPECT_EQ(readBack(layout_.stateFile()), whole) << step;
    EXPECT_EQ(store.encodeState(), whole) << step;  // again, with nothing changed
  };
  check("empty");
  store.state.nodes["n1"].host_ip = "10.0.0.1";
  store.state.nodes["n2"].host_ip = "10.0.0.2";
  for (const char* name : {"b", "d", "f"}) store.state.vms[name] = vm(name, "n1");
  check("first write");
  check("nothing changed");
  store.state.vms["d"].host_id = "n2";
  store.state.nodes["n2"].resources.cpu_usage_percent = 12.5;
  check("one VM and one host changed");
  store.state.vms["a"] = vm("a <&>", "n2");
  store.state.vms["z"] = vm("z", "n2");
  store.state.vms["c"] = vm("c", "n1");
  check("entries added first, last and between");
  store.state.vms.erase("a");
  store.state.vms.erase("d");
  store.state.vms.erase("z");
  store.state.nodes.erase("n1");
  check("entries removed");
  store.state.vms.clear();
  check("map emptied");
  store.state.vms["b"] = vm("b", "n2");
  store.state.vms["b"].depends_on = {"x"};
  store.state.master_node = "n2";
  check("refilled, with a top-level change");
}

TEST(MasterTermStart, ReplacedMasterSilentPastTheThresholdIsSilent) {
  struct Case {
    const char* what;
    int64_t lastHeartbeatAge;  // -1: no record of the replaced master
    bool silent;
  };
  const Case cases[] = {
      {"reported within the threshold", 45, false},
      {"silent one second past it", 46, true},
      {"never reported", -1, true},
  };
  const int64_t now = 1'800'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClusterState st;
    st.master_node = "node-b";
    st.nodes["node-c"].last_heartbeat = now;
    if (c.lastHeartbeatAge >= 0) st.nodes["node-b"].last_heartbeat = now - c.lastHeartbeatAge;
    MasterTerm t = beginTerm(st, now, 45);
    EXPECT_EQ(t.startedAt, now);
    EXPECT_EQ(t.previousMaster, "node-b");
    EXPECT_EQ(t.previousMasterSilent, c.silent);
  }
}

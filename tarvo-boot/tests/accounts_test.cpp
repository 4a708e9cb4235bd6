#include <gmock/gmock.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/testing/routes.hpp"
#include "tarvo-boot/handlers.hpp"
#include "tarvo-boot/routes.hpp"
#include "tarvo-boot/tests/fixture.hpp"

namespace tarvo::boot::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;

http::Request post(std::string body, std::string method = "POST") {
  http::Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

class UserSyncTest : public BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    runner_.setScript([this](const Command& c) {
      if (c.argv[0] == "id") {
        std::lock_guard lock(accountsMu_);
        auto it = existing_.find(c.argv[2]);
        if (it == existing_.end()) return RecordingRunner::exited(1);
        return RecordingRunner::ok(std::to_string(c.argv[1] == "-u" ? it->second.first : it->second.second) + "\n");
      }
      if (c.argv[0] == "useradd" && failUseradd_) return RecordingRunner::exited(4, "useradd: UID 1001 is not unique\n");
      if (c.argv[0] == "useradd") {
        // As useradd does when the uid's number is taken as a group: a group of its own.
        std::lock_guard lock(accountsMu_);
        existing_[c.argv.back()] = {std::stoi(c.argv[2]), newGroup_};
      }
      if (c.argv[0] == "chpasswd" && failChpasswd_) return RecordingRunner::exited(1, "chpasswd: bad\n");
      if (c.argv[0] == "visudo") {
        visudoSeen_.push_back(get(c.argv[2]));
        if (failVisudo_) return RecordingRunner::exited(1);
      }
      return RecordingRunner::ok();
    });
  }
  http::Response sync(const std::string& body) {
    http::Response res;
    handleUserSync(ctx_, post(body), res);
    return res;
  }
  std::string drop(const std::string& user) { return ctx_.layout.sudoersDir + "/tarvo-" + user; }
  std::vector<std::string> sudoersNames() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ctx_.layout.sudoersDir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Existing accounts: name -> (uid, gid).
  std::map<std::string, std::pair<int, int>> existing_;
  std::mutex accountsMu_;
  int newGroup_ = 1600;
  bool failUseradd_ = false, failChpasswd_ = false, failVisudo_ = false;
  std::vector<std::string> visudoSeen_;
  const std::string kOk = R"({"status": "success", "message": "user synchronized securely"})";
};

TEST_F(UserSyncTest, NewUserWithEverything) {
  http::Response res = sync(R"({"username": "alice", "uid": 1500, "password": "$6$salt$hash",
                                "ssh_key": "ssh-ed25519 AAAA alice@x", "is_sudoer": true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kOk);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  const std::string ssh = ctx_.layout.homeBase + "/alice/.ssh";
  auto calls = runner_.calls();
  std::vector<Argv> argvs;
  for (const auto& c : calls) argvs.push_back(c.argv);
  ASSERT_EQ(argvs.size(), 5u);
  EXPECT_EQ(argvs[0], (Argv{"id", "-u", "alice"}));
  EXPECT_EQ(argvs[1], (Argv{"useradd", "-u", "1500", "-m", "-s", "/bin/bash", "alice"}));
  EXPECT_TRUE(calls[1].mergeOutput);
  EXPECT_EQ(argvs[2], (Argv{"chpasswd", "-e"}));
  EXPECT_EQ(calls[2].stdinData, "alice:$6$salt$hash\n");
  EXPECT_EQ(argvs[3], (Argv{"id", "-g", "alice"}));
  EXPECT_EQ(argvs[4][0], "visudo");
  EXPECT_EQ(argvs[4][1], "-cf");
  EXPECT_NE(argvs[4][2], drop("alice"));  // the temporary file is checked, never the live one
  EXPECT_EQ(get(ssh + "/authorized_keys"), "ssh-ed25519 AAAA alice@x\n");
  EXPECT_EQ(modeOf(ssh), 0700u);
  EXPECT_EQ(modeOf(ssh + "/authorized_keys"), 0600u);
  // The new account's uid and the group useradd gave it; the home made here is its too.
  if (asRoot()) {
    for (const auto& path : {ssh, ssh + "/authorized_keys", ctx_.layout.homeBase + "/alice"})
      EXPECT_EQ(ownerOf(path), "1500:1600") << path;
  }
  EXPECT_EQ(get(drop("alice")), "alice ALL=(ALL:ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(modeOf(drop("alice")), 0440u);
  EXPECT_THAT(visudoSeen_, ElementsAre("alice ALL=(ALL:ALL) NOPASSWD: ALL\n"));
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-alice"));
}

TEST_F(UserSyncTest, ExistingUserKeepsAccountAndLosesDropIn) {
  existing_["bob"] = {1001, 1001};
  put(drop("bob"), "bob ALL=(ALL:ALL) NOPASSWD: ALL\n");
  put(drop("carol"), "carol ALL=(ALL:ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(sync(R"({"username": "bob", "uid": 1001, "is_sudoer": false})").status, 200);
  EXPECT_THAT(runner_.argvs(), ElementsAre(Argv{"id", "-u", "bob"}));
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-carol"));
}

TEST_F(UserSyncTest, KeyAlreadyPresentIsNotAppended) {
  existing_["dave"] = {1001, 1001};
  const std::string keys = ctx_.layout.homeBase + "/dave/.ssh/authorized_keys";
  const std::string before = "from=\"10.0.0.1\" ssh-rsa AAAAKEY dave@old\n";
  put(keys, before);
  put(ctx_.layout.homeBase + "/dave/.ssh/keys.d/extra", "x\n");
  ::chmod(keys.c_str(), 0644);
  ::chmod((ctx_.layout.homeBase + "/dave/.ssh").c_str(), 0755);
  EXPECT_EQ(sync(R"({"username": "dave", "uid": 1001, "ssh_key": "ssh-rsa AAAAKEY"})").status, 200);
  EXPECT_EQ(get(keys), before);
  // Modes and owners are still set, the owner down the whole directory.
  EXPECT_EQ(modeOf(keys), 0600u);
  EXPECT_EQ(modeOf(ctx_.layout.homeBase + "/dave/.ssh"), 0700u);
  if (asRoot()) {
    for (const char* sub : {"", "/authorized_keys", "/keys.d", "/keys.d/extra"})
      EXPECT_EQ(ownerOf(ctx_.layout.homeBase + "/dave/.ssh" + sub), "1001:1001") << sub;
  }

  // A file without a final line feed gets one before the new key.
  put(keys, "ssh-rsa OLD");
  EXPECT_EQ(sync(R"({"username": "dave", "uid": 1001, "ssh_key": "ssh-rsa NEW"})").status, 200);
  EXPECT_EQ(get(keys), "ssh-rsa OLD\nssh-rsa NEW\n");
}

TEST_F(UserSyncTest, PlantedLinksAreNotFollowed) {
  existing_["mallory"] = {1001, 1001};
  const std::string rootKeys = ctx_.layout.rootHome + "/.ssh/authorized_keys";
  put(rootKeys, "ssh-ed25519 ROOT\n");
  const std::string ssh = ctx_.layout.homeBase + "/mallory/.ssh";
  EXPECT_EQ(makeDirs(ssh).error(), "");
  std::filesystem::create_symlink(rootKeys, ssh + "/authorized_keys");
  EXPECT_EQ(sync(R"({"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 EVIL"})").status, 200);
  EXPECT_EQ(get(rootKeys), "ssh-ed25519 ROOT\n");

  std::filesystem::remove_all(ssh);
  std::filesystem::create_symlink(ctx_.layout.rootHome + "/.ssh", ssh);
  EXPECT_EQ(sync(R"({"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 EVIL"})").status, 200);
  EXPECT_EQ(get(rootKeys), "ssh-ed25519 ROOT\n");
  if (asRoot()) {
    EXPECT_EQ(ownerOf(ctx_.layout.rootHome + "/.ssh"), "0:0");
  }

  // A second name of root's file, a FIFO that would block a reader, and a link as the
  // home itself: nothing is written, nothing waits, nothing changes owner.
  std::filesystem::remove(ssh);
  EXPECT_EQ(makeDirs(ssh).error(), "");
  ASSERT_EQ(::link(rootKeys.c_str(), (ssh + "/authorized_keys").c_str()), 0);
  EXPECT_EQ(sync(R"({"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 EVIL"})").status, 200);
  std::filesystem::remove(ssh + "/authorized_keys");
  ASSERT_EQ(::mkfifo((ssh + "/authorized_keys").c_str(), 0600), 0);
  EXPECT_EQ(sync(R"({"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 EVIL"})").status, 200);
  std::filesystem::remove_all(ctx_.layout.homeBase + "/mallory");
  std::filesystem::create_symlink(ctx_.layout.rootHome, ctx_.layout.homeBase + "/mallory");
  EXPECT_EQ(sync(R"({"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 EVIL"})").status, 200);
  EXPECT_EQ(get(rootKeys), "ssh-ed25519 ROOT\n");
  if (asRoot()) {
    EXPECT_EQ(ownerOf(rootKeys), "0:0");
    EXPECT_EQ(ownerOf(ctx_.layout.rootHome + "/.ssh"), "0:0");
  }
}

TEST_F(UserSyncTest, KeyPathSwappedForALinkDuringSyncsNeverReachesTheTarget) {
  // The user swaps ~/.ssh between a directory and a link to root's key directory as
  // fast as it can while the agent syncs keys into it.
  existing_["mallory"] = {1001, 1001};
  const std::string rootSsh = ctx_.layout.rootHome + "/.ssh";
  put(rootSsh + "/authorized_keys", "ssh-ed25519 ROOT\n");
  ::chmod(rootSsh.c_str(), 0755);
  ::chmod((rootSsh + "/authorized_keys").c_str(), 0644);
  const std::string home = ctx_.layout.homeBase + "/mallory";
  EXPECT_EQ(makeDirs(home + "/.ssh").error(), "");
  std::filesystem::create_symlink(rootSsh, home + "/.ssh-other");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (home + "/.ssh").c_str(), AT_FDCWD, (home + "/.ssh-other").c_str(),
                      RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  constexpr int kSyncs = 300;
  for (int i = 0; i < kSyncs; ++i)
    ASSERT_EQ(sync(fmt::format(R"({{"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 EVIL{}"}})", i)).status,
              200);
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);

  EXPECT_EQ(get(rootSsh + "/authorized_keys"), "ssh-ed25519 ROOT\n");
  EXPECT_EQ(modeOf(rootSsh), 0755u);
  EXPECT_EQ(modeOf(rootSsh + "/authorized_keys"), 0644u);
  if (asRoot()) {
    EXPECT_EQ(ownerOf(rootSsh), "0:0");
    EXPECT_EQ(ownerOf(rootSsh + "/authorized_keys"), "0:0");
  }
  // Whether any sync found the directory mid-race depends on the scheduler; once the
  // swapping stops, a sync does its work in the real directory.
  if (std::filesystem::is_symlink(home + "/.ssh")) {
    std::filesystem::rename(home + "/.ssh", home + "/.ssh-link");
    std::filesystem::rename(home + "/.ssh-other", home + "/.ssh");
  }
  ASSERT_EQ(sync(R"({"username": "mallory", "uid": 1001, "ssh_key": "ssh-ed25519 LAST"})").status, 200);
  EXPECT_NE(get(home + "/.ssh/authorized_keys").find("LAST"), std::string::npos);
  EXPECT_EQ(get(rootSsh + "/authorized_keys"), "ssh-ed25519 ROOT\n");
}

TEST_F(UserSyncTest, RootKeyGoesUnderRootHome) {
  existing_["root"] = {0, 0};
  EXPECT_EQ(sync(R"({"username": "root", "uid": 1, "ssh_key": "ssh-ed25519 ROOT"})").status, 200);
  EXPECT_EQ(get(ctx_.layout.rootHome + "/.ssh/authorized_keys"), "ssh-ed25519 ROOT\n");
  EXPECT_FALSE(pathExists(ctx_.layout.homeBase + "/root"));
}

TEST_F(UserSyncTest, ExistingAccountsKeepTheirOwnIdsOnTheirKeys) {
  // The uid of a request names the owner only of an account it creates.
  struct Case {
    const char* user;
    std::pair<int, int> ids;
    int requestUid;
    std::string dir;
  } cases[] = {
      {"root", {0, 0}, 1, ctx_.layout.rootHome + "/.ssh"},
      {"bob", {1001, 100}, 4242, ctx_.layout.homeBase + "/bob/.ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    existing_[c.user] = c.ids;
    EXPECT_EQ(makeDirs(c.dir + "/sub").error(), "");
    EXPECT_EQ(sync(fmt::format(R"({{"username": "{}", "uid": {}, "ssh_key": "ssh-ed25519 K"}})", c.user, c.requestUid))
                  .status,
              200);
    EXPECT_EQ(get(c.dir + "/authorized_keys"), "ssh-ed25519 K\n");
    EXPECT_THAT(runner_.argvs(), Contains(Argv{"id", "-g", c.user}));
    const std::string want = fmt::format("{}:{}", c.ids.first, c.ids.second);
    if (asRoot()) {
      for (const std::string& p : {c.dir, c.dir + "/authorized_keys", c.dir + "/sub"}) EXPECT_EQ(ownerOf(p), want) << p;
    }
  }

  // An account whose ids cannot be read gets no key rather than a guessed owner.
  existing_["odd"] = {1002, 1002};
  runner_.setScript([](const Command& c) {
    return c.argv[0] == "id" ? RecordingRunner::ok(c.argv[1] == "-u" ? "1002\n" : "oops\n") : RecordingRunner::ok();
  });
  EXPECT_EQ(sync(R"({"username": "odd", "uid": 1002, "ssh_key": "ssh-ed25519 K"})").status, 200);
  EXPECT_FALSE(pathExists(ctx_.layout.homeBase + "/odd/.ssh"));
}

TEST_F(UserSyncTest, FailedChecksLeaveOldDropIn) {
  existing_["erin"] = {1001, 1001};
  put(drop("erin"), "old\n");
  failVisudo_ = true;
  EXPECT_EQ(sync(R"({"username": "erin", "uid": 1001, "is_sudoer": true})").status, 200);
  EXPECT_EQ(get(drop("erin")), "old\n");
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-erin"));
  EXPECT_THAT(logLines(), ElementsAre("[ERROR] Invalid sudoers syntax for user erin"));

  log_.clear();
  failChpasswd_ = true;
  EXPECT_EQ(sync(R"({"username": "erin", "uid": 1001, "password": "$6$x"})").body, kOk);
  EXPECT_THAT(logLines(), ElementsAre("[WARNING] Failed to set password hash for erin: exit status 1 - chpasswd: bad"));
}

TEST_F(UserSyncTest, Refusals) {
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "GET", R"({"username": "x", "uid": 5})", 405, "Method Not Allowed"},
      {"not JSON", "POST", "{", 400, "Bad Request"},
      {"wrong type", "POST", R"({"username": "x", "uid": "5"})", 400, "Bad Request"},
      {"array", "POST", "[]", 400, "Bad Request"},
      {"no username", "POST", R"({"uid": 5})", 400, "Invalid username or UID"},
      {"uid 0", "POST", R"({"username": "x", "uid": 0})", 400, "Invalid username or UID"},
      {"negative uid", "POST", R"({"username": "x", "uid": -4})", 400, "Invalid username or UID"},
      {"option-like name", "POST", R"({"username": "--help", "uid": 5})", 400, "Invalid username or UID"},
      {"path-like name", "POST", R"({"username": "../etc", "uid": 5})", 400, "Invalid username or UID"},
      {"numeric name", "POST", R"({"username": "0", "uid": 5})", 400, "Invalid username or UID"},
      {"name with line feed", "POST", R"({"username": "x\nALL", "uid": 5})", 400, "Invalid username or UID"},
      {"password with line feed", "POST", R"({"username": "x", "uid": 5, "password": "$6$a\nroot:$6$b"})", 400,
       "Invalid password hash: line breaks are not allowed"},
      {"password with carriage return", "POST", R"({"username": "x", "uid": 5, "password": "$6$a\r"})", 400,
       "Invalid password hash: line breaks are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res;
    tarvo::testing::routed(bootRouteTable(), handleUserSync, ctx_)(post(c.body, c.method), res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.message + "\n");
  }
  EXPECT_THAT(runner_.argvs(), IsEmpty());

  failUseradd_ = true;
  http::Response res = sync(R"({"username": "frank", "uid": 1001, "is_sudoer": true})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to create user: exit status 4 - useradd: UID 1001 is not unique\n\n");
  EXPECT_THAT(sudoersNames(), IsEmpty());
}

TEST_F(UserSyncTest, DottedNamesGetADropInSudoReads) {
  struct Case {
    const char* user;
    const char* file;
  } names[] = {{"alice", "tarvo-alice"}, {"joe.smith", "tarvo-joe%2Esmith"}, {"a.b.c", "tarvo-a%2Eb%2Ec"},
               {"host1$", "tarvo-host1$"}};
  for (const auto& n : names) EXPECT_EQ(sudoDropInName(n.user), n.file);

  existing_["joe.smith"] = {1001, 1001};
  existing_["joe_smith"] = {1002, 1002};
  EXPECT_EQ(sync(R"({"username": "joe.smith", "uid": 1001, "is_sudoer": true})").status, 200);
  EXPECT_EQ(sync(R"({"username": "joe_smith", "uid": 1002, "is_sudoer": true})").status, 200);
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-joe%2Esmith", "tarvo-joe_smith"));
  EXPECT_EQ(get(ctx_.layout.sudoersDir + "/tarvo-joe%2Esmith"), "joe.smith ALL=(ALL:ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(modeOf(ctx_.layout.sudoersDir + "/tarvo-joe%2Esmith"), 0440u);
  // Revoking one never touches the other's grant.
  EXPECT_EQ(sync(R"({"username": "joe.smith", "uid": 1001, "is_sudoer": false})").status, 200);
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-joe_smith"));
}

// A grant for a name sudo reads as ALL or an alias would give root to other accounts:
// refused whole, before the account or the drop-in directory changes. Without sudo
// rights the same names sync as any other.
TEST_F(UserSyncTest, SudoRightsForAliasNamesAreRefused) {
  for (const char* name : {"ALL", "ADMINS", "WEB_2"}) {
    SCOPED_TRACE(name);
    http::Response res = sync(fmt::format(R"({{"username": "{}", "uid": 1001, "is_sudoer": true}})", name));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, fmt::format("Invalid username for sudo rights: sudo would read \"{}\" as an alias, not as a "
                                    "user\n",
                                    name));
  }
  EXPECT_THAT(runner_.argvs(), IsEmpty());
  EXPECT_THAT(sudoersNames(), IsEmpty());

  EXPECT_EQ(sync(R"({"username": "ALL", "uid": 1001, "is_sudoer": false})").status, 200);
  EXPECT_EQ(sync(R"({"username": "All", "uid": 1002, "is_sudoer": true})").status, 200);
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-All"));
}

TEST(UserNames, SafeNames) {
  for (const char* ok : {"alice", "root", "a", "svc-backup", "Joe.Smith", "_apt", "host1$", "1a"}) EXPECT_TRUE(safeUserName(ok)) << ok;
  for (const char* bad : {"", "-x", "a/b", "..", ".", "a b", "a:b", "123", "$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_FALSE(safeUserName(bad)) << bad;
}

TEST_F(UserSyncTest, ConcurrentSyncsNeverShareATemporaryFile) {
  existing_["gina"] = {1001, 1001};
  // Every check sees one complete line; every request checks a file of its own.
  constexpr int kThreads = 8;
  std::mutex mu;
  std::set<std::string> checked;
  runner_.setScript([&](const Command& c) {
    if (c.argv[0] == "visudo") {
      std::string content = get(c.argv[2]);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen the window for a clash
      std::lock_guard lock(mu);
      EXPECT_EQ(content, "gina ALL=(ALL:ALL) NOPASSWD: ALL\n");
      EXPECT_TRUE(checked.insert(c.argv[2]).second) << "shared temporary file " << c.argv[2];
    }
    return RecordingRunner::ok();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] { EXPECT_EQ(sync(R"({"username": "gina", "uid": 1001, "is_sudoer": true})").status, 200); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.size(), static_cast<size_t>(kThreads));
  EXPECT_THAT(sudoersNames(), ElementsAre("tarvo-gina"));
  EXPECT_EQ(get(drop("gina")), "gina ALL=(ALL:ALL) NOPASSWD: ALL\n");
}

class ExecTest : public BootFixture {
 protected:
  http::Response exec(const std::string& body, std::string method = "POST") {
    http::Response res;
    tarvo::testing::routed(bootRouteTable(), handleClusterExec, ctx_)(post(body, method), res);
    return res;
  }
};

TEST_F(ExecTest, ExitCodeRules) {
  auto result = [](bool started, int exitCode, int signal, std::string out, std::string err) {
    CommandResult r;
    r.started = started;
    r.exitCode = exitCode;
    r.signal = signal;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  };
  struct Case {
    const char* name;
    CommandResult r;
    std::string body;
  } cases[] = {
      {"success", result(true, 0, 0, "hi\n", ""), "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"hi\\n\"}\n"},
      {"status 2", result(true, 2, 0, "out", "err"), "{\"exit_code\":2,\"stderr\":\"err\",\"stdout\":\"out\"}\n"},
      {"signal", result(true, -1, 9, "partial", ""), "{\"exit_code\":-1,\"stderr\":\"\",\"stdout\":\"partial\"}\n"},
      {"not started", result(false, -1, 0, "", ""), "{\"exit_code\":1,\"stderr\":\"\",\"stdout\":\"\"}\n"},
      {"escapes", result(true, 0, 0, "<a&b>\xff", "\xc3"),
       "{\"exit_code\":0,\"stderr\":\"\xef\xbf\xbd\",\"stdout\":\"\\u003ca\\u0026b\\u003e\xef\xbf\xbd\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.setScript([&](const Command&) { return c.r; });
    http::Response res = exec(R"({"command": "echo 'hi' | tr a b; exit 2"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.body);
  }
  for (const auto& call : runner_.calls()) {
    EXPECT_EQ(call.argv, (Argv{"bash", "-c", "echo 'hi' | tr a b; exit 2"}));
    EXPECT_FALSE(call.stdinData.has_value());
    EXPECT_FALSE(call.timeout.has_value());
    EXPECT_FALSE(call.mergeOutput);
  }
}

TEST_F(ExecTest, Refusals) {
  EXPECT_EQ(exec(R"({"command": "true"})", "GET").body, "Method Not Allowed\n");
  EXPECT_EQ(exec(R"({"command": "true"})", "GET").status, 405);
  for (const char* body : {"", "{", R"({"command": ""})", R"({})", R"({"command": 5})"}) {
    SCOPED_TRACE(body);
    http::Response res = exec(body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Bad Request\n");
  }
  EXPECT_THAT(runner_.argvs(), IsEmpty());
}

}  // namespace
}  // namespace tarvo::boot::test

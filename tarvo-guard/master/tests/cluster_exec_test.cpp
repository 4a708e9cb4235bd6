#include "tarvo-guard/master/cluster_exec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "tarvo-guard/master/tests/api_fixture.hpp"

namespace tarvo::guard {
namespace {

namespace fs = std::filesystem;
using testing::ApiFixture;
using testing::HandlerFn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

HttpResult answer(long status, std::string body) { return HttpAnswer{status, std::move(body)}; }

struct ExecResults {
  std::vector<NodeExecResult> results;
  static void fields(auto& s, auto& v) { v("results", s.results); }
};

class ClusterExecTest : public ApiFixture {};

TEST_P(ClusterExecTest, RefusalsReachNoHost) {
  addNode("a", "10.0.0.1");
  const std::tuple<HandlerFn, std::string, std::string, int, std::string> cases[] = {
      {handleMasterClusterExec, "GET", R"({"command":"true"})", 405, "Method Not Allowed"},
      {handleMasterClusterExec, "POST", "nope", 400, "Bad Request"},
      {handleMasterClusterExec, "POST", R"({"command":5})", 400, "Bad Request"},
      {handleMasterClusterExec, "POST", R"({"command":""})", 400, "Missing command"},
      {handleMasterClusterExec, "POST", "{}", 400, "Missing command"},
      {handleMasterUserSync, "GET", R"({"username":"joe","uid":1001})", 405, "Method Not Allowed"},
      {handleMasterUserSync, "POST", R"({"username":"joe","uid":"1001"})", 400, "Bad Request"},
      {handleMasterUserSync, "POST", R"({"username":"","uid":1001})", 400, "Missing username or invalid UID"},
      {handleMasterUserSync, "POST", R"({"username":"joe","uid":0})", 400, "Missing username or invalid UID"},
      {handleMasterUserSync, "POST", R"({"username":"joe","uid":-5})", 400, "Missing username or invalid UID"},
      {handleMasterUserSync, "POST", R"({"username":"joe"})", 400, "Missing username or invalid UID"},
      // Names the boot agent refuses: an option of id or useradd, a path out of /home,
      // words the shell would split.
      {handleMasterUserSync, "POST", R"({"username":"-x","uid":1001})", 400, "Invalid username or UID"},
      {handleMasterUserSync, "POST", R"({"username":"..","uid":1001})", 400, "Invalid username or UID"},
      {handleMasterUserSync, "POST", R"({"username":"../root","uid":1001})", 400, "Invalid username or UID"},
      {handleMasterUserSync, "POST", R"({"username":"a b","uid":1001})", 400, "Invalid username or UID"},
      {handleMasterUserSync, "POST", R"({"username":"a';id;'","uid":1001})", 400, "Invalid username or UID"},
      {handleMasterUserSync, "POST", R"({"username":"1001","uid":1001})", 400, "Invalid username or UID"},
      // A second line for chpasswd.
      {handleMasterUserSync, "POST", R"({"username":"joe","uid":1001,"password":"$6$x\nroot:$6$y"})", 400,
       "Invalid password hash: line breaks are not allowed"},
      {handleMasterUserSync, "POST", R"({"username":"joe","uid":1001,"password":"$6$x\r"})", 400,
       "Invalid password hash: line breaks are not allowed"},
  };
  for (const auto& [h, method, body, status, message] : cases) {
    SCOPED_TRACE(body);
    expectPlainError(call(h, body, method), status, message);
  }
  EXPECT_THAT(peers.bootPostLines(), IsEmpty());
  EXPECT_EQ(logs.text(), "");
}

TEST_P(ClusterExecTest, EveryHostAnswersInItsOwnWay) {
  addNode("ok", "10.0.0.1");
  addNode("down", "10.0.0.2", "eco", 0);
  addNode("token", "10.0.0.3");
  addNode("garbled", "10.0.0.4");
  peers.bootPostScript = [](const testing::FakePeers::Call& c) -> HttpResult {
    const std::string& host = c.host;
    if (host == "10.0.0.1") return answer(200, "{\"exit_code\":3,\"stderr\":\"e<\\n\",\"stdout\":\"o\\n\"}\n");
    if (host == "10.0.0.2") return Error{Code::kUnavailable, "POST \"https://10.0.0.2:8082/cluster/exec\": timed out"};
    if (host == "10.0.0.3") return answer(401, "Unauthorized\n");
    return answer(200, "<html>");
  };
  auto res = call(handleMasterClusterExec, R"({"command":"exit 3"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');

  ExecResults got;
  ASSERT_TRUE(json::fromJson(res.body, got).ok()) << res.body;
  EXPECT_THAT(got.results,
              UnorderedElementsAre(NodeExecResult{"ok", "o\n", "e<\n", 3, ""},
                                   NodeExecResult{"down", "", "", -1, "POST \"https://10.0.0.2:8082/cluster/exec\": timed out"},
                                   NodeExecResult{"token", "", "", -1, "HTTP 401: Unauthorized\n"},
                                   NodeExecResult{"garbled", "", "", -1, "invalid response from node"}));
  // "error" is left out where there is none, and <, > and & are escaped.
  EXPECT_THAT(res.body, ::testing::HasSubstr(
                            R"({"node_id":"ok","stdout":"o\n","stderr":"e\u003c\n","exit_code":3})"));
  EXPECT_THAT(peers.bootPostLines(), UnorderedElementsAre("10.0.0.1/cluster/exec {\"command\":\"exit 3\"}",
                                                     "10.0.0.2/cluster/exec {\"command\":\"exit 3\"}",
                                                     "10.0.0.3/cluster/exec {\"command\":\"exit 3\"}",
                                                     "10.0.0.4/cluster/exec {\"command\":\"exit 3\"}"));
}

// All hosts are asked at once (each waits until every one has been asked), and the
// answer lists them in the order they finished, after the slowest one.
TEST_P(ClusterExecTest, HostsRunTogetherAndFinishInTheirOwnOrder) {
  addNode("a", "10.0.0.1");
  addNode("b", "10.0.0.2");
  addNode("c", "10.0.0.3");
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  peers.bootPostScript = [&](const testing::FakePeers::Call& c) -> HttpResult {
    const std::string& host = c.host;
    {
      std::unique_lock lock(mu);
      ++asked;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked == 3; }))
        return Error{Code::kUnavailable, "not asked together"};
    }
    // c first, then a, then b.
    const int delayMs = host == "10.0.0.3" ? 0 : host == "10.0.0.1" ? 300 : 600;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return answer(200, R"({"exit_code":0,"stderr":"","stdout":")" + host + "\"}");
  };
  auto res = call(handleMasterClusterExec, R"({"command":"hostname -I"})");
  EXPECT_EQ(res.body,
            R"({"results":[{"node_id":"c","stdout":"10.0.0.3","stderr":"","exit_code":0},)"
            R"({"node_id":"a","stdout":"10.0.0.1","stderr":"","exit_code":0},)"
            R"({"node_id":"b","stdout":"10.0.0.2","stderr":"","exit_code":0}]})"
            "\n");
}

TEST_P(ClusterExecTest, NoHostsGiveANullList) {
  expectJsonReport(call(handleMasterClusterExec, R"({"command":"true"})"), "{\"results\":null}\n");
  expectJsonReport(call(handleMasterUserSync, R"({"username":"joe","uid":1001})"),
                   "{\"results\":null,\"status\":\"sync_completed\"}\n");
}

TEST_P(ClusterExecTest, UserSyncBroadcastsItsCommandLine) {
  addNode("a", "10.0.0.1");
  peers.bootPostScript = [](const testing::FakePeers::Call&) {
    return answer(200, R"({"exit_code":0,"stderr":"","stdout":""})");
  };
  ClusterUserSyncRequest req{"joe", 1001, "$6$salt$hash", "ssh-ed25519 AAAA joe@x"};
  expectJsonReport(call(handleMasterUserSync, json::toJson(req)),
                   R"({"results":[{"node_id":"a","stdout":"","stderr":"","exit_code":0}],"status":"sync_completed"})"
                   "\n");
  EXPECT_THAT(peers.bootPostLines(),
              ElementsAre("10.0.0.1/cluster/exec " + json::toJson(ExecCommandRequest{userSyncCommandLine(req, ctx.layout)})));
  EXPECT_TRUE(logged("[USER-SYNC] Sincronizzazione utente 'joe' (UID: 1001) su tutto il cluster...")) << logs.text();
}

TARVO_BOTH_TRANSPORTS(ClusterExecTest);

TEST(UserSyncCommandLine, Golden) {
  const Layout layout;
  const std::string account = "{ id -u 'joe' >/dev/null 2>&1 || useradd -u '1001' -m -s /bin/bash 'joe'; }";
  // The fixed script the key steps run as the user; every value is one of its parameters.
  const std::string steps =
      "'umask 077 && mkdir -p -- \"$1\" && printf '\\''%s\\n'\\'' \"$3\" | dd of=\"$2\" "
      "oflag=append,nofollow,nonblock conv=notrunc status=none && chmod 700 -- \"$1\" && chmod 600 -- \"$2\" && "
      "chown -R -- \"$4\" \"$1\"'";
  const std::string keySteps =
      " && if [ -L '/home/joe' ] || [ -L '/home/joe/.ssh' ] || [ -L '/home/joe/.ssh/authorized_keys' ] || "
      "{ [ -e '/home/joe/.ssh/authorized_keys' ] && [ ! -f '/home/joe/.ssh/authorized_keys' ]; }; "
      "then echo 'SSH key not written: a link or a special file in the key path' >&2; false; else "
      "runuser -u 'joe' -- sh -c " + steps + " sh '/home/joe/.ssh' '/home/joe/.ssh/authorized_keys' "
      "'ssh-ed25519 AAAA '\\''x'\\'';reboot' 'joe:joe'; fi";
  const struct {
    ClusterUserSyncRequest req;
    std::string want;
  } cases[] = {
      {{"joe", 1001, "", ""}, account},
      {{"joe", 1001, "$6$s$h'$(x)", ""}, account + " && printf '%s:%s\\n' 'joe' '$6$s$h'\\''$(x)' | chpasswd -e"},
      {{"joe", 1001, "", "ssh-ed25519 AAAA 'x';reboot"}, account + keySteps},
      {{"root", 1, "", "ssh-rsa K"},
       "{ id -u 'root' >/dev/null 2>&1 || useradd -u '1' -m -s /bin/bash 'root'; } && if "
       "[ -L '/root/.ssh' ] || [ -L '/root/.ssh/authorized_keys' ] || { [ -e '/root/.ssh/authorized_keys' ] && "
       "[ ! -f '/root/.ssh/authorized_keys' ]; }; then echo 'SSH key not written: a link or a special file in the "
       "key path' >&2; false; else runuser -u 'root' -- sh -c " + steps + " sh '/root/.ssh' "
       "'/root/.ssh/authorized_keys' 'ssh-rsa K' 'root:root'; fi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.username + " " + c.req.password + " " + c.req.ssh_key);
    EXPECT_EQ(userSyncCommandLine(c.req, layout), c.want);
  }
}

// The line run by real bash over a temporary home base, with the account tools
// replaced by scripts that record how they were called.
class UserSyncShell : public ::testing::Test {
 protected:
  UserSyncShell() {
    layout.homeBase = tmp.mkdir("home");
    layout.rootHome = tmp.mkdir("root");
    tmp.mkdir("bin");
    const std::string record = "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> " + tmp.path("calls") +
                               "; for a in \"$@\"; do printf ' %s' \"$a\" >> " + tmp.path("calls") +
                               "; done; echo >> " + tmp.path("calls") + "\n";
    // id succeeds only for users listed in the file "users".
    tmp.write("bin/id", record + "grep -qx \"$2\" " + tmp.path("users") + "\n", 0755);
    tmp.write("bin/useradd", record, 0755);
    tmp.write("bin/chown", record, 0755);
    tmp.write("bin/chpasswd", record + "cat >> " + tmp.path("calls") + "\n", 0755);
    // Records who the steps would run as, then runs them unchanged.
    tmp.write("bin/runuser",
              "#!/bin/sh\nprintf 'runuser %s %s %s\\n' \"$1\" \"$2\" \"$3\" >> " + tmp.path("calls") +
                  "\nshift 3\nexec \"$@\"\n",
              0755);
    tmp.write("users", "root\n");
  }

  int run(const ClusterUserSyncRequest& req) {
    const std::string script = tmp.write("line.sh", userSyncCommandLine(req, layout));
    int status = 0;
    tarvo::testing::shellOutput("cd " + tmp.path() + " && PATH=" + tmp.path("bin") + ":$PATH bash " + script +
                                    " 2>" + tmp.path("stderr"),
                                &status);
    return status;
  }

  std::string calls() { return readFile(tmp.path("calls")).valueOr(""); }
  std::string read(const std::string& path) { return readFile(path).valueOr("<missing>"); }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  tarvo::testing::TempDir tmp{"tarvo-usersync"};
  Layout layout;
};

TEST_F(UserSyncShell, NewUserGetsAccountHashAndLiteralKey) {
  const std::string key = "ssh-ed25519 AAAA x'; touch PWNED; echo '$(touch PWNED2)`touch PWNED3`";
  EXPECT_EQ(run({"joe", 1234, "$6$salt$h'a;sh", key}), 0) << read(tmp.path("stderr"));
  EXPECT_EQ(calls(),
            "id -u joe\n"
            "useradd -u 1234 -m -s /bin/bash joe\n"
            "chpasswd -e\njoe:$6$salt$h'a;sh\n"
            "runuser -u joe --\n"
            "chown -R -- joe:joe " + layout.homeBase + "/joe/.ssh\n");
  EXPECT_EQ(read(layout.homeBase + "/joe/.ssh/authorized_keys"), key + "\n");
  EXPECT_EQ(mode(layout.homeBase + "/joe/.ssh"), 0700u);
  EXPECT_EQ(mode(layout.homeBase + "/joe/.ssh/authorized_keys"), 0600u);
  for (const char* f : {"PWNED", "PWNED2", "PWNED3"}) EXPECT_FALSE(fs::exists(tmp.path(f))) << f;

  // A second sync appends the key again and leaves the existing account alone.
  tmp.write("users", "root\njoe\n");
  fs::remove(tmp.path("calls"));
  EXPECT_EQ(run({"joe", 1234, "", key}), 0);
  EXPECT_EQ(calls(), "id -u joe\nrunuser -u joe --\nchown -R -- joe:joe " + layout.homeBase + "/joe/.ssh\n");
  EXPECT_EQ(read(layout.homeBase + "/joe/.ssh/authorized_keys"), key + "\n" + key + "\n");
}

TEST_F(UserSyncShell, RootKeyGoesUnderRootsHome) {
  EXPECT_EQ(run({"root", 1, "", "ssh-rsa ROOTKEY"}), 0);
  EXPECT_EQ(read(layout.rootHome + "/.ssh/authorized_keys"), "ssh-rsa ROOTKEY\n");
  EXPECT_FALSE(fs::exists(layout.homeBase + "/root"));
  EXPECT_EQ(calls(), "id -u root\nrunuser -u root --\nchown -R -- root:root " + layout.rootHome + "/.ssh\n");
}

TEST_F(UserSyncShell, FailedAccountStopsEverything) {
  tmp.write("bin/useradd", "#!/bin/sh\nexit 4\n", 0755);
  EXPECT_EQ(run({"joe", 1234, "$6$h", "ssh-rsa K"}), 4);
  EXPECT_EQ(calls(), "id -u joe\n");
  EXPECT_FALSE(fs::exists(layout.homeBase + "/joe"));
}

// The key steps under the real runuser, for an unprivileged account: its own home takes
// the key, and a key path that passes the checks but leads into root's files (what a
// user who swaps .ssh for a link just after them gets) is refused by the kernel itself.
TEST_F(UserSyncShell, KeyStepsHaveOnlyTheUsersRights) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  fs::remove(tmp.path("bin/runuser"));
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(layout.homeBase.c_str(), 0755), 0);
  tmp.write("users", "root\nnobody\n");
  // The recording chown runs as the user too.
  ASSERT_EQ(::chmod(tmp.write("calls", "").c_str(), 0666), 0);
  const std::string home = layout.homeBase + "/nobody";
  const std::string ssh = home + "/.ssh";
  const std::string keys = ssh + "/authorized_keys";
  auto owner = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  };

  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  EXPECT_EQ(run({"nobody", 65534, "", "ssh-rsa OWN"}), 0) << read(tmp.path("stderr"));
  EXPECT_EQ(read(keys), "ssh-rsa OWN\n");
  EXPECT_EQ(owner(keys), uid);
  EXPECT_EQ(mode(ssh), 0700u);
  EXPECT_EQ(mode(keys), 0600u);

  // root's own key directory where the user's should be, shut or open to reading.
  for (unsigned dirMode : {0700u, 0755u}) {
    SCOPED_TRACE(dirMode);
    fs::remove_all(ssh);
    fs::create_directory(ssh);
    ASSERT_EQ(::chmod(ssh.c_str(), dirMode), 0);
    tmp.write("home/nobody/.ssh/authorized_keys", "ssh-ed25519 ROOT\n", 0644);
    EXPECT_NE(run({"nobody", 65534, "", "ssh-rsa OWN"}), 0);
    EXPECT_THAT(read(tmp.path("stderr")), ::testing::HasSubstr("Permission denied"));
    EXPECT_EQ(read(keys), "ssh-ed25519 ROOT\n");
    EXPECT_EQ(mode(ssh), dirMode);
    EXPECT_EQ(mode(keys), 0644u);
    EXPECT_EQ(owner(ssh), 0u);
    EXPECT_EQ(owner(keys), 0u);
  }
}

// A user who owns the home may point any level of the key path elsewhere; nothing is
// written or changed through it.
TEST_F(UserSyncShell, LinksInTheKeyPathAreLeftAlone) {
  tmp.write("users", "root\njoe\n");
  const std::string target = tmp.write("elsewhere/authorized_keys", "theirs\n", 0644);
  const std::string home = layout.homeBase + "/joe";
  const std::vector<std::function<void()>> plants = {
      [&] { fs::create_directory_symlink(tmp.path("elsewhere"), home); },
      [&] {
        fs::create_directories(home);
        fs::create_directory_symlink(tmp.path("elsewhere"), home + "/.ssh");
      },
      [&] {
        fs::create_directories(home + "/.ssh");
        fs::create_symlink(target, home + "/.ssh/authorized_keys");
      },
      [&] {
        fs::create_directories(home + "/.ssh");
        ASSERT_EQ(::mkfifo((home + "/.ssh/authorized_keys").c_str(), 0600), 0);
      },
  };
  for (size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(home);
    fs::remove(tmp.path("calls"));
    plants[i]();
    EXPECT_EQ(run({"joe", 1234, "", "ssh-rsa K"}), 1);
    EXPECT_EQ(calls(), "id -u joe\n");
    EXPECT_EQ(read(target), "theirs\n");
    EXPECT_EQ(mode(tmp.path("elsewhere")), 0755u);
    EXPECT_EQ(mode(target), 0644u);
    EXPECT_EQ(read(tmp.path("stderr")), "SSH key not written: a link or a special file in the key path\n");
  }
}

}  // namespace
}  // namespace tarvo::guard

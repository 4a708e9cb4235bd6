#include "tarvocmd/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "common/fileutil.hpp"
#include "common/testing/fake_http.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/test_pki.hpp"

namespace tarvo::cmd {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kRule(54, '=');
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

http::ClientAnswer answer(long status, std::string body) { return {status, std::move(body)}; }

class TarvocmdTest : public ::testing::Test {
 protected:
  TarvocmdTest() {
    env.makeClient = [this](const http::ClientOptions& o) {
      options.push_back(o);
      return std::shared_ptr<http::HttpClient>(&client, [](http::HttpClient*) {});
    };
    env.shadowFile = temp.dir().path("shadow");
    writeState(R"({"nodes":{"b":{"host_ip":"10.0.0.2"},"a":{"host_ip":"10.0.0.1"},"c":{"host_ip":""}}})");
    temp.dir().write("etc/tarvo/boot.token", std::string(" ") + kToken + "\n");
  }

  void writeState(const std::string& text) { ASSERT_EQ(writeFile(temp.layout.stateFile(), text).error(), ""); }

  int run(std::vector<std::string> args) { return runTarvocmd(args, env); }

  // The request bodies by host address, and every request's fixed parts.
  std::map<std::string, std::string> bodies(const std::string& path) {
    std::map<std::string, std::string> out;
    for (const auto& r : client.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_THAT(r.headers, ElementsAre(std::pair<std::string, std::string>("Content-Type", "application/json"),
                                         std::pair<std::string, std::string>("Authorization",
                                                                             std::string("Bearer ") + kToken)));
      const std::string prefix = "https://";
      const size_t port = r.url.find(":8082");
      EXPECT_EQ(r.url.substr(port), ":8082" + path) << r.url;
      out[r.url.substr(prefix.size(), port - prefix.size())] = r.body.value_or("<none>");
    }
    return out;
  }

  tarvo::testing::TempLayout temp{"tarvocmd"};
  RecordingRunner runner;
  tarvo::testing::FakeHttpClient client;
  std::vector<http::ClientOptions> options;
  std::ostringstream out, err;
  CmdEnv env{temp.layout, runner, out, err, {}};
};

TEST_F(TarvocmdTest, ArgumentErrors) {
  const std::string usage =
      "Usage: tarvocmd <subcommand> [options]\n\nSubcommands:\n  exec \"<command>\"\n"
      "      Executes a shell command in parallel across all cluster nodes.\n"
      "      Example: tarvocmd exec \"uptime\"\n\n  syncuser <username>\n"
      "      Automatically reads UID, password hash, keys, and sudo status, \n"
      "      then synchronizes the user across all cluster nodes.\n"
      "      Example: tarvocmd syncuser opuser\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, usage},
      {{"bogus", "x"}, usage},
      {{"EXEC", "true"}, usage},
      {{"exec"}, "Error: please specify the command enclosed in quotes.\n"},
      {{"syncuser"}, "Error: please specify the username to synchronize.\n"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    out.str("");
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(out.str(), want);
  }
  EXPECT_EQ(err.str(), "");
  EXPECT_THAT(client.requests(), IsEmpty());
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(TarvocmdTest, ExecPrintsEveryHostInFinishingOrder) {
  client.setScript([](const http::ClientRequest& r) -> Result<http::ClientAnswer> {
    if (r.url.find("10.0.0.1") != std::string::npos) {
      // b's refusal comes first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return answer(200, R"({"exit_code":0,"stderr":" \n","stdout":"up 3 days\n\n"})" "\n");
    }
    return answer(401, "Unauthorized\n");
  });
  EXPECT_EQ(run({"exec", "uptime", "-p"}), 0);
  EXPECT_EQ(out.str(),
            "[TARVOCMD] Executing command in parallel across 2 nodes: uptime -p\n"
            "\n" + kRule + "\n NODE: b | STATUS: FAILED (Exit Code: -1)\n" + kRule + "\n"
            "[NET/AGENT ERROR]: HTTP 401: Unauthorized\n\n"
            "\n" + kRule + "\n NODE: a | STATUS: OK\n" + kRule + "\n"
            "[STDOUT]:\nup 3 days\n"
            "\n[TARVOCMD] Command execution completed.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(bodies("/cluster/exec"), (std::map<std::string, std::string>{{"10.0.0.1", R"({"command":"uptime -p"})"},
                                                                         {"10.0.0.2", R"({"command":"uptime -p"})"}}));
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].timeLimit, std::chrono::seconds(120));
}

TEST(PrintNodeResult, Blocks) {
  const std::string head = "\n" + kRule + "\n NODE: h | STATUS: ";
  const std::pair<NodeExecResult, std::string> cases[] = {
      {{"h", "", "", 0, ""}, head + "OK\n" + kRule + "\n"},
      {{"h", " \n\t\n", "\n", 0, ""}, head + "OK\n" + kRule + "\n"},
      {{"h", "a\n\nb\r\n\n", "warn\n", 3, ""},
       head + "FAILED (Exit Code: 3)\n" + kRule + "\n[STDOUT]:\na\n\nb\r\n[STDERR]:\nwarn\n"},
      {{"h", "", "", -1, "POST \"https://h:8082/cluster/exec\": timed out"},
       head + "FAILED (Exit Code: -1)\n" + kRule + "\n[NET/AGENT ERROR]: POST \"https://h:8082/cluster/exec\": timed out\n"},
  };
  for (const auto& [r, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(printNodeResult(r), want);
  }
}

TEST_F(TarvocmdTest, UnusableStateFileStopsBeforeAnyHost) {
  const std::string path = temp.layout.stateFile();
  writeState("{\"nodes\": ");
  EXPECT_EQ(run({"exec", "true"}), 1);
  EXPECT_EQ(err.str(), "Error parsing cluster state JSON: invalid JSON\n");
  fs::remove(path);
  err.str("");
  EXPECT_EQ(run({"exec", "true"}), 1);
  EXPECT_EQ(err.str(), "Error reading cluster state file " + path + ": open " + path + ": no such file or directory\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(client.requests(), IsEmpty());
}

// What would block the read or feed it without end is refused at once, with the reason.
TEST_F(TarvocmdTest, StateFileThatIsNoRegularFileOfSaneSizeIsRefused) {
  const std::string path = temp.layout.stateFile();
  struct Case {
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "open " + path + ": not a regular file (a FIFO)"},
      {[&] { fs::create_symlink("/dev/zero", path); }, "open " + path + ": not a regular file (a character device)"},
      {[&] {
         ASSERT_EQ(writeFile(path, "").error(), "");
         fs::resize_file(path, kMaxStateFileBytes + 1);
       },
       "read " + path + ": larger than " + std::to_string(kMaxStateFileBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove(path);
    c.plant();
    err.str("");
    EXPECT_EQ(run({"exec", "true"}), 1);
    EXPECT_EQ(err.str(), "Error reading cluster state file " + path + ": " + c.reason + "\n");
  }
  EXPECT_THAT(client.requests(), IsEmpty());
}

// The cluster CA when there is one, else the system's roots; the host's certificate
// when it loads; no token header without a token.
TEST_F(TarvocmdTest, TrustAndCredentials) {
  tarvo::testing::TestPki pki;
  fs::remove(temp.layout.bootToken());
  EXPECT_EQ(run({"exec", "true"}), 0);
  fs::create_directories(temp.layout.hostPkiDir());
  fs::copy_file(pki.crt("ca"), temp.layout.hostCaFile());
  EXPECT_EQ(run({"exec", "true"}), 0);
  fs::copy_file(pki.crt("client"), temp.layout.hostCertFile());
  fs::copy_file(pki.key("client"), temp.layout.hostKeyFile());
  EXPECT_EQ(run({"exec", "true"}), 0);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].tls.ca, nullptr);
  EXPECT_EQ(options[0].tls.clientCert, nullptr);
  ASSERT_NE(options[1].tls.ca, nullptr);
  EXPECT_EQ(options[1].tls.ca->certs.size(), 1u);
  EXPECT_EQ(options[1].tls.clientCert, nullptr);
  EXPECT_NE(options[2].tls.ca, nullptr);
  EXPECT_NE(options[2].tls.clientCert, nullptr);
  for (const auto& r : client.requests())
    EXPECT_THAT(r.headers, ElementsAre(std::pair<std::string, std::string>("Content-Type", "application/json")));
}

class SyncUserTest : public TarvocmdTest {
 protected:
  SyncUserTest() {
    runner.answer({"id", "-u", "joe"}, RecordingRunner::ok("1001\n"));
    runner.answer({"groups", "joe"}, RecordingRunner::ok("joe : joe users\n"));
    // ssh-keygen, run as the user, writes the pair it is asked for.
    runner.setScript([this](const Command& c) -> std::optional<CommandResult> {
      if (c.argv.size() > 4 && c.argv[0] == "runuser" && c.argv[4] == "ssh-keygen") {
        EXPECT_EQ(writeFile(c.argv.back(), "PRIVATE\n", 0600).error(), "");
        EXPECT_EQ(writeFile(c.argv.back() + ".pub", "ssh-rsa NEWKEY joe@here\n", 0644).error(), "");
        if (afterKeygen) afterKeygen();
      }
      return std::nullopt;
    });
    env.shadowFile = temp.dir().write("shadow", "root:$6$r:19000::::::\njoe2:x\njoe:$6$salt$hash:19000:0:99999:7:::\n");
  }
  std::string home(const std::string& rel = "") const { return temp.layout.homeBase + "/joe" + rel; }
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  }
  std::function<void()> afterKeygen;
  // The body of the last sync request; every host gets the same.
  std::string sentBody() {
    auto reqs = client.requests();
    return reqs.empty() ? "" : reqs.back().body.value_or("");
  }
};

TEST_F(SyncUserTest, NewKeyPairIsMadeAuthorizedAndTheFirstKeySent) {
  temp.dir().write("home/joe/.ssh/authorized_keys", "# mine\n\n  ssh-ed25519 OLDKEY joe@old  \n", 0600);
  client.setScript([](const http::ClientRequest& r) -> Result<http::ClientAnswer> {
    if (r.url.find("10.0.0.2") != std::string::npos) return answer(500, "Failed to create user: exit status 4 - uid taken\n");
    return answer(200, "{}");
  });
  EXPECT_EQ(run({"syncuser", "joe", "ignored"}), 0);
  const std::string ssh = home("/.ssh");
  // The tools that work by path run as the user; root appends through descriptors.
  const std::string as = "runuser -u joe -- ";
  EXPECT_THAT(runner.lines(),
              ElementsAre("id -u joe", as + "ssh-keygen -t rsa -b 4096 -N  -f " + ssh + "/id_rsa",
                          as + "chown -R 1001:1001 " + ssh, as + "chmod 700 " + ssh, as + "chmod 600 " + ssh + "/id_rsa",
                          as + "chmod 644 " + ssh + "/id_rsa.pub", "groups joe"));
  EXPECT_EQ(runner.argvs()[1][10], "");  // the empty passphrase is an argument of its own
  EXPECT_EQ(readFile(ssh + "/authorized_keys").valueOr(""),
            "# mine\n\n  ssh-ed25519 OLDKEY joe@old  \nssh-rsa NEWKEY joe@here\n");
  if (::geteuid() == 0) {
    EXPECT_EQ(ownerOf(ssh + "/authorized_keys"), 1001u);
  }
  EXPECT_EQ(sentBody(),
            R"({"is_sudoer":false,"password":"$6$salt$hash","ssh_key":"ssh-ed25519 OLDKEY joe@old","uid":1001,"username":"joe"})");
  const std::string head = "[TARVOCMD] Generating automated SSH key pair for 'joe'...\n"
                           "[TARVOCMD] Synchronizing user 'joe' (UID: 1001, Sudoer: false) across 2 cluster nodes...\n";
  const std::string a = " -> Node [a]: SUCCESS\n";
  const std::string b = " -> Node [b]: FAILED (HTTP 500: Failed to create user: exit status 4 - uid taken\n)\n";
  const std::string tail = "[TARVOCMD] User synchronization completed.\n";
  EXPECT_THAT(out.str(), ::testing::AnyOf(head + a + b + tail, head + b + a + tail));

  // Again: the key is there, so nothing is generated or appended.
  runner.clear();
  EXPECT_EQ(run({"syncuser", "joe"}), 0);
  EXPECT_THAT(runner.lines(), ElementsAre("id -u joe", "groups joe"));
  EXPECT_EQ(readFile(ssh + "/authorized_keys").valueOr(""),
            "# mine\n\n  ssh-ed25519 OLDKEY joe@old  \nssh-rsa NEWKEY joe@here\n");
}

TEST(GroupsGrantSudo, OnlyGroupsNamedExactly) {
  const std::pair<std::string, bool> cases[] = {
      {"joe : joe wheel\n", true},
      {"joe : sudo\n", true},
      {"joe : joe users\n", false},
      {"wheeler : wheeler\n", false},
      {"sudo-ish : sudo-ish\n", false},
      {"joe : sudoers-ro wheelers\n", false},
      {"wheel : users\n", false},  // the user's own name is not a group
      {"joe wheel\n", true},       // without the name prefix
      {"", false},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(groupsGrantSudo(output), want) << output;
}

TEST_F(SyncUserTest, SudoerByGroupOrDropInFile) {
  temp.dir().write("home/joe/.ssh/id_rsa.pub", "ssh-rsa K joe\n");
  runner.answer({"groups", "wheeler"}, RecordingRunner::ok("wheeler : wheeler\n"));
  runner.answer({"id", "-u", "wheeler"}, RecordingRunner::ok("1002\n"));
  runner.answer({"groups", "ann"}, RecordingRunner::ok("ann : ann wheel\n"));
  runner.answer({"id", "-u", "ann"}, RecordingRunner::ok("1003\n"));
  EXPECT_EQ(run({"syncuser", "wheeler"}), 0);
  EXPECT_THAT(sentBody(), ::testing::StartsWith(R"({"is_sudoer":false,)"));
  EXPECT_EQ(run({"syncuser", "ann"}), 0);
  EXPECT_THAT(sentBody(), ::testing::StartsWith(R"({"is_sudoer":true,)"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("(UID: 1003, Sudoer: true)"));
  temp.dir().write("etc/sudoers.d/joe", "joe ALL=(ALL) ALL\n", 0440);
  EXPECT_EQ(run({"syncuser", "joe"}), 0);
  EXPECT_THAT(sentBody(), ::testing::StartsWith(R"({"is_sudoer":true,)"));
}

TEST_F(SyncUserTest, RootKeysLiveUnderRootsHome) {
  runner.answer({"id", "-u", "root"}, RecordingRunner::ok("0\n"));
  runner.answer({"groups", "root"}, RecordingRunner::ok("root : root\n"));
  EXPECT_EQ(run({"syncuser", "root"}), 0);
  EXPECT_EQ(readFile(temp.layout.rootHome + "/.ssh/authorized_keys").valueOr(""), "ssh-rsa NEWKEY joe@here\n");
  EXPECT_FALSE(fs::exists(temp.layout.homeBase + "/root"));
  EXPECT_EQ(sentBody(), R"({"is_sudoer":false,"password":"$6$r","ssh_key":"ssh-rsa NEWKEY joe@here","uid":0,"username":"root"})");
}

// The key steps run as root in a home the user owns: no level of the key path is
// followed when it is a link, and nothing read through it is sent.
TEST_F(SyncUserTest, LinkedKeyPathsAreLeftAlone) {
  const std::string elsewhere = temp.dir().mkdir("elsewhere");
  temp.dir().write("elsewhere/authorized_keys", "root:$6$secret:19000::::::\n", 0600);
  const std::vector<std::function<void()>> plants = {
      [&] { fs::create_directory_symlink(elsewhere, home()); },
      [&] {
        fs::create_directories(home());
        fs::create_directory_symlink(elsewhere, home("/.ssh"));
      },
      [&] {
        fs::create_directories(home("/.ssh"));
        fs::create_symlink(elsewhere + "/authorized_keys", home("/.ssh/authorized_keys"));
      },
  };
  for (size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(home());
    runner.clear();
    err.str("");
    plants[i]();
    EXPECT_EQ(run({"syncuser", "joe"}), 0);
    EXPECT_THAT(runner.lines(), ElementsAre("id -u joe", "groups joe"));
    EXPECT_THAT(sentBody(), ::testing::HasSubstr(R"("ssh_key":"",)"));
    EXPECT_THAT(err.str(), ::testing::HasSubstr("[TARVOCMD] SSH key of 'joe' left alone: "));
    EXPECT_EQ(readFile(elsewhere + "/authorized_keys").valueOr(""), "root:$6$secret:19000::::::\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }
}

// The user swaps .ssh for a link to root's key directory just after the checks (here
// while ssh-keygen runs): root's files are neither written, chowned nor sent, and the
// key lands in the directory that was checked.
TEST_F(SyncUserTest, KeyPathSwappedAfterTheChecksIsNeverFollowed) {
  const std::string rootSsh = temp.dir().mkdir("root/.ssh");
  const std::string rootKeys = temp.dir().write("root/.ssh/authorized_keys", "ssh-ed25519 ROOTKEY admin\n", 0600);
  temp.dir().mkdir("home/joe/.ssh");
  afterKeygen = [&] {
    fs::rename(home("/.ssh"), home("/real"));
    fs::create_directory_symlink(rootSsh, home("/.ssh"));
  };
  EXPECT_EQ(run({"syncuser", "joe"}), 0);
  EXPECT_EQ(readFile(rootKeys).valueOr(""), "ssh-ed25519 ROOTKEY admin\n");
  EXPECT_EQ(ownerOf(rootKeys), ::geteuid());
  EXPECT_EQ(readFile(home("/real/authorized_keys")).valueOr(""), "ssh-rsa NEWKEY joe@here\n");
  EXPECT_THAT(sentBody(), ::testing::HasSubstr(R"("ssh_key":"ssh-rsa NEWKEY joe@here",)"));
}

TEST_F(SyncUserTest, LocalUserProblemsStopBeforeAnyHost) {
  runner.answer({"id", "-u", "ghost"}, RecordingRunner::exited(1, ""));
  runner.answer({"id", "-u", "odd"}, RecordingRunner::ok("abc\n"));
  const std::pair<std::string, std::string> cases[] = {
      {"ghost", "Error: local user 'ghost' does not exist: exit status 1\n"},
      {"odd", "Failed to parse UID: parsing \"abc\": invalid syntax\n"},
      {"-x", "Error: local user '-x' does not exist: invalid user name\n"},
      {"../root", "Error: local user '../root' does not exist: invalid user name\n"},
  };
  for (const auto& [user, message] : cases) {
    err.str("");
    EXPECT_EQ(run({"syncuser", user}), 1);
    EXPECT_EQ(err.str(), message);
  }
  EXPECT_THAT(runner.lines(), ElementsAre("id -u ghost", "id -u odd"));
  EXPECT_THAT(client.requests(), IsEmpty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(SyncUserTest, UnreadableShadowSendsNoHash) {
  env.shadowFile = temp.dir().path("no-shadow");
  EXPECT_EQ(run({"syncuser", "joe"}), 0);
  EXPECT_THAT(sentBody(), ::testing::HasSubstr(R"("password":"",)"));
}

TEST(ShadowHash, ExactNameAndSecondField) {
  const std::string shadow = "joey:$6$a:1\njoe\njoe:!:19000::::::\nann:\n";
  EXPECT_EQ(shadowHash(shadow, "joe"), "!");
  EXPECT_EQ(shadowHash(shadow, "jo"), "");
  EXPECT_EQ(shadowHash(shadow, "ann"), "");
  EXPECT_EQ(shadowHash(shadow, "joey"), "$6$a");
}

}  // namespace
}  // namespace tarvo::cmd

// Dispatch, failures and refused arguments of the tool, against a recording runner.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fileutil.hpp"
#include "tarvonet/tests/support.hpp"

using namespace tarvo;
using namespace tarvo::net;
using namespace tarvo::net::test;

using Argv = std::vector<std::string>;

namespace {

std::string helpText() {
  std::ostringstream s;
  printHelp(s);
  return s.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(ToolTest, HelpForMissingOrUnknownSubcommands) {
  for (Argv args : {Argv{}, Argv{"help"}, Argv{"add"}, Argv{"add", "bond"}, Argv{"set"}, Argv{"set", "dns", "x"},
                    Argv{"show"}, Argv{"show", "routes"}, Argv{"fw"}, Argv{"fw", "reload"}, Argv{"fw", "ENABLE"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(out_.str(), helpText());
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_FALSE(pathExists(rulesPath()));
}

// A failed shown program is never followed by its success line, the later steps and the
// save still run, and the exit status reports the failure.
TEST_F(ToolTest, FailedShownStepsAreNotReportedAsSuccess) {
  struct Case {
    Argv args;
    std::string failing;  // the argv (joined by blanks) that fails
    std::string absent;   // a success line that must not appear
    size_t calls;         // every step still runs
  } cases[] = {
      {{"fw", "allow", "8080/tcp"}, "iptables -I INPUT 1 -p tcp --dport 8080 -j ACCEPT", "[WARNING] Porta", 2},
      {{"fw", "block", "22/tcp", "10.0.0.0/8"}, "iptables -I INPUT 1 -p tcp -s 10.0.0.0/8 --dport 22 -j DROP",
       "[OK] Porta", 2},
      {{"fw", "forward", "8443", "10.1.1.1:443"}, "iptables -I FORWARD 1 -p tcp -d 10.1.1.1 --dport 443 -j ACCEPT",
       "[OK] Forward", 3},
      {{"fw", "disable"}, "iptables -F", "[OK] Attenzione", 6},
      {{"fw", "secure", "eth0"}, "iptables -I INPUT 1 -i eth0 -j DROP", "[OK] Modalit", 19},
      {{"add", "bridge", "br0"}, "nmcli con add type bridge con-name br0 ifname br0", "", 2},
      {{"delete", "br0"}, "nmcli con delete br0", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    runner_.clear();
    runner_.setScript([&](const Command& cmd) {
      if (tarvo::testing::joinArgv(cmd.argv) == c.failing) return RecordingRunner::exited(1);
      return RecordingRunner::ok(cmd.argv[0] == "iptables-save" ? "*nat\nCOMMIT\n" : "");
    });
    EXPECT_EQ(run(c.args), 1);
    if (!c.absent.empty()) {
      EXPECT_FALSE(has(out_.str(), c.absent)) << out_.str();
    }
    EXPECT_EQ(runner_.calls().size(), c.calls);
    if (c.args[0] == "fw") {
      EXPECT_EQ(readFile(rulesPath()).valueOr("<missing>"), "*nat\nCOMMIT\n");
    }
  }
}

TEST_F(ToolTest, FailedSilentStepsKeepExitZero) {
  // "set mtu" tries three connection properties and only one can fit.
  runner_.setScript([](const Command& cmd) {
    return cmd.inheritStdio ? RecordingRunner::ok() : RecordingRunner::exited(10);
  });
  for (Argv args : {Argv{"set", "mtu", "br0", "1400"}, Argv{"add", "route", "lan0", "10.0.0.0/8", "10.1.1.1"},
                    Argv{"set", "gateway", "lan0", "10.1.1.1"}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(out_.str() + err_.str(), "");
  }
}

TEST_F(ToolTest, BaseRulesKeepAcceptPoliciesWhenAnAcceptRuleFails) {
  runner_.setScript([](const Command& cmd) {
    if (cmd.argv.size() > 8 && cmd.argv[7] == "9090") return RecordingRunner::exited(4);
    return RecordingRunner::ok(cmd.argv[0] == "iptables-save" ? "*filter\nCOMMIT\n" : "");
  });
  EXPECT_EQ(run({"fw", "enable"}), 1);
  for (const auto& argv : runner_.argvs()) EXPECT_FALSE(argv.size() > 1 && argv[1] == "-P") << "a policy was changed";
  EXPECT_EQ(runner_.calls().size(), 10u);  // every accept rule is still tried, then the save
  EXPECT_TRUE(has(out_.str(), "[ERRORE] Regole di accesso incomplete: policy DROP non applicate.\n"));
  EXPECT_FALSE(has(out_.str(), "[OK]"));
  EXPECT_TRUE(has(out_.str(), "il traffico IPv6 non e' filtrato"));
  EXPECT_EQ(readFile(rulesPath()).valueOr("<missing>"), "*filter\nCOMMIT\n");
}

TEST_F(ToolTest, ProgramThatCannotStartIsReported) {
  runner_.setScript([](const Command& cmd) {
    return RecordingRunner::notStarted("exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH");
  });
  EXPECT_EQ(run({"fw", "status"}), 1);
  EXPECT_EQ(err_.str(), "[ERRORE] exec: \"iptables\": executable file not found in $PATH\n");
}

TEST_F(ToolTest, SaveFailuresLeaveThePreviousFileAndFail) {
  ASSERT_EQ(makeDirs(layout_.etcTarvo).error(), "");
  ASSERT_EQ(writeFile(rulesPath(), "previous\n").error(), "");

  runner_.setScript([](const Command& cmd) {
    return cmd.argv[0] == "iptables-save" ? RecordingRunner::exited(1) : RecordingRunner::ok();
  });
  EXPECT_EQ(run({"fw", "save"}), 1);
  EXPECT_EQ(out_.str(),
            "[TARVONET] Salvataggio manuale delle regole correnti del firewall...\n"
            "[ERRORE] Impossibile eseguire iptables-save: exit status 1\n");
  EXPECT_EQ(readFile(rulesPath()).valueOr("<missing>"), "previous\n");

  // The file cannot be replaced (a directory stands in its place): the error instead of
  // the snapshot line, and no temporary file left behind.
  runner_.setScript([this](const Command&) { return RecordingRunner::ok(savedRules_); });
  ASSERT_EQ(unlink(rulesPath().c_str()), 0);
  ASSERT_EQ(mkdir(rulesPath().c_str(), 0755), 0);
  EXPECT_EQ(run({"fw", "save"}), 1);
  EXPECT_TRUE(has(out_.str(), "[ERRORE] Impossibile scrivere " + rulesPath() + ": rename ")) << out_.str();
  EXPECT_FALSE(has(out_.str(), "Snapshot"));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(layout_.etcTarvo)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ToolTest, SaveReplacesTheFileWholeWithModeAndDirectory) {
  mode_t old = umask(022);
  savedRules_ = std::string(200000, '#') + "\nCOMMIT\n";
  EXPECT_EQ(run({"fw", "save"}), 0);
  umask(old);
  EXPECT_EQ(readFile(rulesPath()).valueOr("<missing>"), savedRules_);
  struct stat st{};
  ASSERT_EQ(stat(rulesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(layout_.etcTarvo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the rules file is left in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(layout_.etcTarvo)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ToolTest, RestoreFailures) {
  ASSERT_EQ(makeDirs(layout_.etcTarvo).error(), "");
  ASSERT_EQ(writeFile(rulesPath(), "*filter\nbroken\n").error(), "");
  runner_.setScript([](const Command&) { return RecordingRunner::exited(2); });
  EXPECT_EQ(run({"fw", "restore"}), 1);
  EXPECT_EQ(out_.str(),
            "[TARVONET] Ripristino dello stato ibrido del firewall...\n"
            "[ERRORE] Ripristino regole fallito: exit status 2\n");
  EXPECT_EQ(readFile(rulesPath()).valueOr("<missing>"), "*filter\nbroken\n");  // the file is left as it was
}

TEST_F(ToolTest, RefusedArgumentsRunNothing) {
  struct Case {
    Argv args;
    std::string message;
  } cases[] = {
      {{"add", "bridge", "id"}, "Nome di connessione/interfaccia \"id\" non valido: the name is an nmcli keyword"},
      {{"delete", "uuid"}, "\"uuid\" non valido: the name is an nmcli keyword"},
      {{"attach", "eth1", "path"}, "\"path\" non valido: the name is an nmcli keyword"},
      {{"set", "ip", "apath", "10.0.0.1/24"}, "\"apath\" non valido"},
      {{"set", "gateway", "-h", "10.0.0.1"}, "\"-h\" non valido: the name must not start with \"-\""},
      {{"add", "bridge", "bridge-sixteen16"}, "non valido: the name is longer than 15 bytes"},
      {{"add", "route", "a/b", "10.0.0.0/8", "10.1.1.1"}, "non valido: the name must not contain \"/\" or \":\""},
      {{"delete", "br 0"}, "non valido: the name must not contain blanks"},
      {{"delete", "br\t0"}, "non valido: the name must not contain blanks"},
      {{"delete", ""}, "non valido: the name is empty"},
      {{"delete", ".."}, "non valido: the name must not be"},
      {{"add", "vlan", "eth0", "0"}, "ID VLAN \"0\" non valido: it must be a number from 1 to 4094"},
      {{"add", "vlan", "eth0", "4095"}, "ID VLAN \"4095\" non valido"},
      {{"add", "vlan", "eth0", "1e2"}, "ID VLAN \"1e2\" non valido"},
      {{"add", "vlan", "eth0", "+5"}, "ID VLAN \"+5\" non valido"},
      {{"add", "vlan", "enp0s31f6xy", "1000"}, "\"enp0s31f6xy.1000\" non valido: the name is longer than 15 bytes"},
      {{"set", "mtu", "br0", "67"}, "MTU \"67\" non valido: it must be a number from 68 to 65536"},
      {{"set", "mtu", "br0", "65537"}, "MTU \"65537\" non valido"},
      {{"set", "mtu", "br0", "9k"}, "MTU \"9k\" non valido"},
      {{"set", "mtu", "br0", "99999999999999999999"}, "MTU \"99999999999999999999\" non valido"},
      {{"fw", "secure", "eth/0"}, "Nome di interfaccia \"eth/0\" non valido: the name must not contain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    runner_.clear();
    EXPECT_EQ(run(c.args), 1);
    EXPECT_TRUE(runner_.calls().empty());
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(has(err_.str(), "[ERRORE] ") && has(err_.str(), c.message)) << err_.str();
  }
  EXPECT_FALSE(pathExists(rulesPath()));
}

TEST(ShowInterfaces, Listing) {
  InterfaceList list;
  list.interfaces = {
      {1, "lo", true, "UNKNOWN", true, {}, 65536, {"127.0.0.1/8", "::1/128"}},
      {2, "eth0", true, "UP", true, {0x02, 0xab, 0x00, 0x10, 0xff, 0x01}, 1500, {"192.168.1.10/24"}},
      {7, "a-very-long-nam", false, "", false, {0x0a, 0, 0, 0, 0, 0x0b}, 9000, {}},
      {9, "br-down", false, "LOWERLAYERDOWN", true, {}, 1400, {}},
  };
  const std::string dashes(50, '-');
  EXPECT_EQ(formatInterfaces(list),
            "--- System Network Interfaces ---\n"
            "lo              Admin: UP   | Oper: UNKNOWN | MAC: Virtual/No MAC    | MTU: 65536\n"
            "                IP: 127.0.0.1/8\n"
            "                IP: ::1/128\n" + dashes + "\n"
            "eth0            Admin: UP   | Oper: UP      | MAC: 02:ab:00:10:ff:01 | MTU: 1500\n"
            "                IP: 192.168.1.10/24\n" + dashes + "\n"
            "a-very-long-nam Admin: DOWN | Oper: UNKNOWN | MAC: 0a:00:00:00:00:0b | MTU: 9000\n" + dashes + "\n"
            "br-down         Admin: DOWN | Oper: LOWERLAYERDOWN | MAC: Virtual/No MAC    | MTU: 1400\n" + dashes + "\n");
}

TEST_F(ToolTest, ShowInterfacesErrors) {
  interfaces_.error = "getifaddrs: permission denied";
  EXPECT_EQ(run({"show", "interfaces"}), 1);
  EXPECT_EQ(out_.str(), "[ERRORE] getifaddrs: permission denied\n");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST(ShowInterfaces, ReadsLoopbackFromTheKernel) {
  // Loopback exists in every network namespace, up or down.
  InterfaceList list = readInterfaces();
  ASSERT_EQ(list.error, "");
  ASSERT_FALSE(list.interfaces.empty());
  const InterfaceInfo& lo = list.interfaces.front();
  EXPECT_EQ(lo.name, "lo");
  EXPECT_EQ(lo.index, 1);
  EXPECT_TRUE(lo.mac.empty());
  EXPECT_GT(lo.mtu, 0);
  for (size_t i = 1; i < list.interfaces.size(); ++i)
    EXPECT_LT(list.interfaces[i - 1].index, list.interfaces[i].index);
}

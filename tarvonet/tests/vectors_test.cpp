// Every command line against the argument vectors, output and exit status written down
// in the data files.

#include <filesystem>
#include <fstream>

#include "common/fileutil.hpp"
#include "tarvonet/tests/support.hpp"

using namespace tarvo;
using namespace tarvo::net;
using namespace tarvo::net::test;

namespace {

struct Step {
  std::string kind;
  std::vector<std::string> argv;
  bool operator==(const Step&) const = default;
};

struct Case {
  int line = 0;
  bool givenRules = false;
  std::vector<std::string> args;
  std::vector<Step> steps;
  std::string out;
  int exit = 0;
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return f;
    start = tab + 1;
  }
}

std::vector<Case> load(const std::string& file) {
  std::ifstream in(std::string(TARVONET_TEST_DATA) + "/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<Case> cases;
  std::string line;
  int n = 0;
  bool open = false;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) {
      open = false;
      continue;
    }
    if (line[0] == '#') continue;
    if (!open) {
      cases.emplace_back();
      cases.back().line = n;
      open = true;
    }
    Case& c = cases.back();
    auto f = fields(line);
    std::string kind = f[0];
    f.erase(f.begin());
    if (kind == "given-rules") c.givenRules = true;
    else if (kind == "args") c.args = f;
    else if (kind == "shown" || kind == "silent" || kind == "piped") c.steps.push_back({kind, f});
    else if (kind == "out") c.out += line.substr(4) + "\n";
    else if (kind == "exit") c.exit = std::stoi(f.at(0));
    else ADD_FAILURE() << file << ":" << n << ": unknown line kind " << kind;
  }
  return cases;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

class Vectors : public ToolTest {
 protected:
  void check(const std::string& file) {
    auto cases = load(file);
    ASSERT_FALSE(cases.empty());
    const std::string given = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -p tcp --dport 8082 -j ACCEPT\nCOMMIT\n";
    for (const auto& c : cases) {
      std::string label = file + ":" + std::to_string(c.line);
      for (const auto& a : c.args) label += " " + a;
      SCOPED_TRACE(label);
      std::filesystem::remove_all(dir_.path("etc"));
      runner_.clear();
      if (c.givenRules) {
        ASSERT_EQ(makeDirs(layout_.etcTarvo).error(), "");
        ASSERT_EQ(writeFile(rulesPath(), given).error(), "");
      }

      int code = run(c.args);

      std::vector<Step> got;
      for (const auto& call : runner_.calls()) {
        std::string kind = call.inheritStdio ? "shown" : call.stdinData ? "piped" : "silent";
        got.push_back({kind, call.argv});
        if (call.stdinData) {
          EXPECT_EQ(*call.stdinData, given);
        }
      }
      EXPECT_EQ(got, c.steps);
      EXPECT_EQ(out_.str(), replaceAll(c.out, "{rules}", rulesPath()));
      EXPECT_EQ(err_.str(), "");
      EXPECT_EQ(code, c.exit);
      // The rules file holds iptables-save's output exactly when a save was announced.
      bool announced = c.out.find("Snapshot configurazione") != std::string::npos;
      auto saved = readFile(rulesPath());
      if (announced) {
        EXPECT_EQ(saved.valueOr("<missing>"), savedRules_);
      } else if (c.givenRules) {
        EXPECT_EQ(saved.valueOr("<missing>"), given);
      } else {
        EXPECT_FALSE(saved.ok());
      }
    }
  }
};

}  // namespace

TEST_F(Vectors, ConnectionCommands) { check("connections.vectors"); }

TEST_F(Vectors, FirewallCommands) { check("firewall.vectors"); }

TEST_F(Vectors, HelpTextByteForByte) {
  std::ifstream in(std::string(TARVONET_TEST_DATA) + "/help.txt", std::ios::binary);
  std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str(), help);
  EXPECT_EQ(run({"frob", "x"}), 0);
  EXPECT_EQ(out_.str(), "Comando sconosciuto: frob\n" + help);
  EXPECT_TRUE(runner_.calls().empty());
}

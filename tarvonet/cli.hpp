#pragma once
// The tarvonet command line: interfaces, connections and routes through nmcli and ip,
// the firewall through iptables.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/layout.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "tarvonet/interfaces.hpp"

namespace tarvo::net {

struct NetEnv {
  const Layout& layout;
  CommandRunner& runner;
  std::ostream& out;
  std::ostream& err;
  std::function<InterfaceList()> interfaces;
};

// Runs the programs of one command in order. A shown program writes to the terminal
// itself; a silent one has its output dropped. Only a failed shown program makes the
// command fail: silent ones are tries whose failure is expected (set mtu) or harmless.
class Steps {
 public:
  explicit Steps(NetEnv& env) : env_(env) {}
  bool shown(std::vector<std::string> argv);
  bool silent(std::vector<std::string> argv);
  // Marks the command failed for a reason other than a shown program.
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }
  NetEnv& env() { return env_; }

 private:
  NetEnv& env_;
  bool failed_ = false;
};

// Refuses an argument before anything runs: prints why and marks the command failed.
bool refused(Steps& steps, const std::string& what, const std::string& value, const Result<void>& check);

// args are the arguments after the program name; returns the exit status: 0, or 1 when
// an argument was refused or a shown program, the save or the restore failed.
int runTarvonet(const std::vector<std::string>& args, NetEnv& env);

void printHelp(std::ostream& out);

// The fw subcommands; args as for runTarvonet, args[0] being "fw".
void handleFirewall(const std::vector<std::string>& args, Steps& steps);

}  // namespace tarvo::net

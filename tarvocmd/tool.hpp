#pragma once
// tarvocmd: one shell command on every host of the cluster at once, and a local user
// copied to every host, both through the hosts' boot agents over HTTPS. Hosts come from
// the cluster state file; every operation returns the process's exit status.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/cluster_exec.hpp"
#include "common/http/client.hpp"
#include "common/layout.hpp"
#include "common/process.hpp"

namespace tarvo::cmd {

// The bound on one exchange with an agent, the command's run time included.
inline constexpr std::chrono::seconds kAgentTimeLimit{120};

struct CmdEnv {
  const Layout& layout;
  CommandRunner& runner;
  std::ostream& out;
  std::ostream& err;
  // Builds the agents' client from the settings getBootClient chose.
  std::function<std::shared_ptr<http::HttpClient>(const http::ClientOptions&)> makeClient;
  int bootPort = kBootPort;
  std::string shadowFile = "/etc/shadow";
};

// args are the words after the program name.
int runTarvocmd(const std::vector<std::string>& args, CmdEnv& env);

int executeClusterCommand(CmdEnv& env, const std::string& command);
int syncUserAutomatic(CmdEnv& env, const std::string& user);

// One host's block of the exec output.
std::string printNodeResult(const NodeExecResult& r);

// True when the output of `groups` names a group exactly "sudo" or "wheel" (the user's
// own name before " : " does not count).
bool groupsGrantSudo(const std::string& groupsOutput);

// The first line of an authorized_keys text that is neither empty nor a comment,
// trimmed; "" when there is none.
std::string firstAuthorizedKey(const std::string& text);

// The hash of user in a shadow file's text, exactly as stored; "" when absent.
std::string shadowHash(const std::string& shadow, const std::string& user);

}  // namespace tarvo::cmd

#pragma once
// The master's cluster-wide command and user routes. Both send one shell command to the
// boot agent of every host in the state, in parallel, and answer with every host's
// result in the order the hosts finished; the user sync is a command line built here.

#include <cstdint>
#include <string>
#include <vector>

#include "common/cluster_exec.hpp"
#include "common/http/message.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

struct ClusterExecRequest {
  std::string command;
  static void fields(auto& s, auto& v) { v("command", s.command); }
};

struct ClusterUserSyncRequest {
  std::string username;
  int64_t uid = 0;
  std::string password;  // a hash as chpasswd -e takes it
  std::string ssh_key;
  static void fields(auto& s, auto& v) {
    v("username", s.username);
    v("uid", s.uid);
    v("password", s.password);
    v("ssh_key", s.ssh_key);
  }
};

// Why the user sync must be refused, or "" when it may go on. The name must be one the
// boot agent takes (so it is never read as an option, nor steers the home path) and the
// hash one input line of chpasswd.
std::string userSyncProblem(const ClusterUserSyncRequest& req);

// The command line each host runs with bash -c: the account if missing, the hash, and
// the key appended to the user's authorized_keys, each step only after the ones before
// succeeded. Every request value is one literal shell word. The key steps work in a
// home the user owns, so they run as the user (runuser), and are skipped (status 1, a
// note on standard error) when the home, .ssh or authorized_keys is a link, or the key
// file is not a plain file. Homes are under layout.homeBase, root's is layout.rootHome.
std::string userSyncCommandLine(const ClusterUserSyncRequest& req, const Layout& layout);

// Every host of the state gets the command; a result per host, in finishing order.
std::vector<NodeExecResult> broadcastCommandToCluster(GuardContext& ctx, const std::string& command);

// "/api/v1/cluster/exec"
void handleMasterClusterExec(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/cluster/users"
void handleMasterUserSync(GuardContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::guard

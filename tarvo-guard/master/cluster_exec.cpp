#include "tarvo-guard/master/cluster_exec.hpp"

#include <map>
#include <mutex>

#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"

namespace tarvo::guard {

namespace {

struct ExecAnswer {
  std::vector<NodeExecResult> results;
  static void fields(auto& s, auto& v) { v("results", s.results); }
};

struct UserSyncAnswer {
  std::vector<NodeExecResult> results;
  std::string status = "sync_completed";
  static void fields(auto& s, auto& v) {
    v("results", s.results);
    v("status", s.status);
  }
};

}  // namespace

std::string userSyncProblem(const ClusterUserSyncRequest& req) {
  if (req.username.empty() || req.uid <= 0) return "Missing username or invalid UID";
  if (!validate::userName(req.username)) return "Invalid username or UID";
  if (validate::hasLineBreak(req.password)) return "Invalid password hash: line breaks are not allowed";
  return {};
}

namespace {

// The key steps, run as the user by runuser: a link the user swaps into the key path at
// any moment then leads only where the user could write anyway, and the kernel refuses
// the rest. The values come as positional parameters ($1 directory, $2 file, $3 key,
// $4 owner), never as script text. dd opens without following a link and without
// blocking, so a FIFO put there between the check and the write fails instead of
// holding the agent.
constexpr const char* kUserKeySteps =
    "umask 077 && mkdir -p -- \"$1\" && printf '%s\\n' \"$3\" | "
    "dd of=\"$2\" oflag=append,nofollow,nonblock conv=notrunc status=none && "
    "chmod 700 -- \"$1\" && chmod 600 -- \"$2\" && chown -R -- \"$4\" \"$1\"";

}  // namespace

std::string userSyncCommandLine(const ClusterUserSyncRequest& req, const Layout& layout) {
  const std::string user = shellQuote(req.username);
  std::string line = "{ id -u " + user + " >/dev/null 2>&1 || useradd -u " + shellQuote(std::to_string(req.uid)) +
                     " -m -s /bin/bash " + user + "; }";
  if (!req.password.empty())
    line += " && printf '%s:%s\\n' " + user + " " + shellQuote(req.password) + " | chpasswd -e";
  if (!req.ssh_key.empty()) {
    const bool isRoot = req.username == "root";
    const std::string home = isRoot ? layout.rootHome : layout.homeBase + "/" + req.username;
    const std::string dir = shellQuote(home + "/.ssh");
    const std::string file = shellQuote(home + "/.ssh/authorized_keys");
    // Checked first only to say plainly why nothing was written in the common case;
    // what keeps root's files safe is that the writes run as the user.
    std::string links = isRoot ? "" : "[ -L " + shellQuote(home) + " ] || ";
    links += "[ -L " + dir + " ] || [ -L " + file + " ] || { [ -e " + file + " ] && [ ! -f " + file + " ]; }";
    line += " && if " + links +
            "; then echo 'SSH key not written: a link or a special file in the key path' >&2; false; else"
            " runuser -u " + user + " -- sh -c " + shellQuote(kUserKeySteps) + " sh " + dir + " " + file + " " +
            shellQuote(req.ssh_key) + " " + shellQuote(req.username + ":" + req.username) + "; fi";
  }
  return line;
}

std::vector<NodeExecResult> broadcastCommandToCluster(GuardContext& ctx, const std::string& command) {
  std::vector<FanOutHost> hosts;
  {
    std::lock_guard lock(ctx.store.mu);
    for (const auto& [name, node] : ctx.store.state.nodes) hosts.push_back({name, node.host_ip});
  }
  const std::string body = json::toJson(ExecCommandRequest{command});
  PeerClient* peers = ctx.peers;
  return fanOut(hosts, [peers, &body](const FanOutHost& host) {
    HttpResult r = peers->apiPostToNodeBoot(host.address, kAgentExecPath, body);
    if (!r.ok()) return execTransportFailure(host.name, r.error());
    return execAnswer(host.name, r->status, r->body);
  });
}

void handleMasterClusterExec(GuardContext& ctx, const http::Request& req, http::Response& res) {
  ClusterExecRequest body;
  if (!json::fromJson(req.body, body).ok()) {
    http::plainError(res, 400);
    return;
  }
  if (body.command.empty()) {
    http::errorReply(res, 400, "Missing command");
    return;
  }
  ExecAnswer answer{broadcastCommandToCluster(ctx, body.command)};
  http::jsonReply(res, 200, json::toJson(answer) + "\n");
}

void handleMasterUserSync(GuardContext& ctx, const http::Request& req, http::Response& res) {
  ClusterUserSyncRequest body;
  if (!json::fromJson(req.body, body).ok()) {
    http::plainError(res, 400);
    return;
  }
  if (std::string problem = userSyncProblem(body); !problem.empty()) {
    http::errorReply(res, 400, problem);
    return;
  }
  const std::string command = userSyncCommandLine(body, ctx.layout);
  logf("[USER-SYNC] Sincronizzazione utente '{}' (UID: {}) su tutto il cluster...", body.username, body.uid);
  UserSyncAnswer answer;
  answer.results = broadcastCommandToCluster(ctx, command);
  http::jsonReply(res, 200, json::toJson(answer) + "\n");
}

}  // namespace tarvo::guard

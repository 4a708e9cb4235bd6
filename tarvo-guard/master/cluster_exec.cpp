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

bool onlyPost(const http::Request& req, http::Response& res) {
  if (req.method == "POST") return true;
  http::plainError(res, 405);
  return false;
}

}  // namespace

std::string userSyncProblem(const ClusterUserSyncRequest& req) {
  if (req.username.empty() || req.uid <= 0) return "Missing username or invalid UID";
  if (!validate::userName(req.username)) return "Invalid username or UID";
  if (validate::hasLineBreak(req.password)) return "Invalid password hash: line breaks are not allowed";
  return {};
}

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
    // root's home is the host's own; any other home, and what is below, the user's.
    std::string links = isRoot ? "" : "[ -L " + shellQuote(home) + " ] || ";
    links += "[ -L " + dir + " ] || [ -L " + file + " ] || { [ -e " + file + " ] && [ ! -f " + file + " ]; }";
    line += " && if " + links +
            "; then echo 'SSH key not written: a link or a special file in the key path' >&2; false; else"
            " mkdir -p " + dir + " && printf '%s\\n' " + shellQuote(req.ssh_key) + " >> " + file +
            " && chmod 700 " + dir + " && chmod 600 " + file + " && chown -R " + user + ":" + user + " " + dir +
            "; fi";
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
    if (!r.ok()) return execTransportFailure(host.name, r.error);
    return execAnswer(host.name, r.answer->status, r.answer->body);
  });
}

void handleMasterClusterExec(GuardContext& ctx, const http::Request& req, http::Response& res) {
  if (!onlyPost(req, res)) return;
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
  if (!onlyPost(req, res)) return;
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

#pragma once
// Running one command on many hosts through their boot agents: the bodies on the wire,
// one host's result, and the fan-out that gives every host a task of its own. The
// master's cluster routes and tarvocmd both go through it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tarvo {

inline constexpr const char* kAgentExecPath = "/cluster/exec";
inline constexpr const char* kAgentUserSyncPath = "/users/sync";

// The body of the agent's "/cluster/exec".
struct ExecCommandRequest {
  std::string command;
  static void fields(auto& s, auto& v) { v("command", s.command); }
};

// The agent's answer to "/cluster/exec", as read by callers.
struct ExecCommandResponse {
  std::string out;
  std::string err;
  int64_t exit_code = 0;
  static void fields(auto& s, auto& v) {
    v("stdout", s.out);
    v("stderr", s.err);
    v("exit_code", s.exit_code);
  }
};

// The body of the agent's "/users/sync"; keys in byte order, every one always written.
struct UserSyncPayload {
  bool is_sudoer = false;
  std::string password;
  std::string ssh_key;
  int64_t uid = 0;
  std::string username;
  static void fields(auto& s, auto& v) {
    v("is_sudoer", s.is_sudoer);
    v("password", s.password);
    v("ssh_key", s.ssh_key);
    v("uid", s.uid);
    v("username", s.username);
  }
};

// One host's outcome. exit_code -1 with an error when the host gave no usable answer.
struct NodeExecResult {
  std::string node_id;
  std::string out;
  std::string err;
  int64_t exit_code = 0;
  std::string error;
  static void fields(auto& s, auto& v) {
    v("node_id", s.node_id);
    v("stdout", s.out);
    v("stderr", s.err);
    v("exit_code", s.exit_code);
    v("error", s.error, json::omitEmpty);
  }
  bool operator==(const NodeExecResult&) const = default;
};

// The request could not be made, sent or finished in time.
NodeExecResult execTransportFailure(const std::string& node, const std::string& error);
// An answer of the agent's "/cluster/exec": 200 with its three values, anything else
// as "HTTP <status>: <body>", a body that is not the answer's shape as
// "invalid response from node".
NodeExecResult execAnswer(const std::string& node, long status, const std::string& body);

struct FanOutHost {
  std::string name;
  std::string address;
};

// Runs task once per host, each on a thread of its own, all started before any result
// is looked at, and returns after every task has ended with the results in the order
// the tasks finished.
std::vector<NodeExecResult> fanOut(const std::vector<FanOutHost>& hosts,
                                   const std::function<NodeExecResult(const FanOutHost&)>& task);

}  // namespace tarvo

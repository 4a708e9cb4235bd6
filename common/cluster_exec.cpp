#include "common/cluster_exec.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace tarvo {

NodeExecResult execTransportFailure(const std::string& node, const std::string& error) {
  NodeExecResult r;
  r.node_id = node;
  r.exit_code = -1;
  r.error = error;
  return r;
}

NodeExecResult execAnswer(const std::string& node, long status, const std::string& body) {
  if (status != 200) return execTransportFailure(node, fmt::format("HTTP {}: {}", status, body));
  ExecCommandResponse answer;
  if (!json::fromJson(body, answer).ok()) return execTransportFailure(node, "invalid response from node");
  NodeExecResult r;
  r.node_id = node;
  r.out = std::move(answer.out);
  r.err = std::move(answer.err);
  r.exit_code = answer.exit_code;
  return r;
}

std::vector<NodeExecResult> fanOut(const std::vector<FanOutHost>& hosts,
                                   const std::function<NodeExecResult(const FanOutHost&)>& task) {
  std::mutex mu;
  std::vector<NodeExecResult> results;
  results.reserve(hosts.size());  // room for every result: no task waits to hand its own in
  auto finish = [&](NodeExecResult r) {
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
  };

  std::vector<std::thread> tasks;
  tasks.reserve(hosts.size());
  for (const FanOutHost& host : hosts) {
    try {
      tasks.emplace_back([&finish, &task, &host] { finish(task(host)); });
    } catch (const std::system_error& e) {
      finish(execTransportFailure(host.name, std::string("unable to start a task: ") + e.what()));
    }
  }
  for (auto& t : tasks) t.join();
  return results;
}

}  // namespace tarvo

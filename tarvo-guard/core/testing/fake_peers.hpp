#pragma once
// A PeerClient for tests: records every request by kind and answers each kind from its
// script, or else its fixed answer. Set the answers before the code under test runs;
// the records are safe to read while it runs.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tarvo-guard/core/peers.hpp"

namespace tarvo::guard::testing {

class FakePeers : public PeerClient {
 public:
  struct Call {
    std::string host, path, body;
  };
  using Script = std::function<HttpResult(const Call&)>;

  // Boot agents' GET routes (bootAgentRequest).
  HttpResult bootAnswer = HttpAnswer{200, ""};
  Script bootScript;
  // Posts to boot agents (apiPostToNodeBoot).
  HttpResult bootPostAnswer = Error{Code::kUnavailable, "unexpected call"};
  Script bootPostScript;
  // Posts to the master's API (apiPost).
  HttpResult apiAnswer = Error{Code::kUnavailable, "unexpected call"};
  Script apiScript;

  HttpResult bootAgentRequest(const std::string& host, const std::string& path) override {
    return record(boot_, {host, path, ""}, bootScript, bootAnswer);
  }
  HttpResult apiPostToNodeBoot(const std::string& host, const std::string& path, const std::string& body) override {
    return record(bootPosts_, {host, path, body}, bootPostScript, bootPostAnswer);
  }
  HttpResult apiPost(const std::string& host, const std::string& path, const std::string& body) override {
    return record(apiPosts_, {host, path, body}, apiScript, apiAnswer);
  }

  std::vector<Call> bootCalls() const { return copy(boot_); }
  std::vector<Call> bootPosts() const { return copy(bootPosts_); }
  std::vector<Call> apiPosts() const { return copy(apiPosts_); }
  // host + path of each boot-agent request, for readable expectations.
  std::vector<std::string> bootLines() const {
    std::vector<std::string> out;
    for (const auto& c : bootCalls()) out.push_back(c.host + c.path);
    return out;
  }
  // host + path + " " + body of each post to a boot agent.
  std::vector<std::string> bootPostLines() const {
    std::vector<std::string> out;
    for (const auto& c : bootPosts()) out.push_back(c.host + c.path + " " + c.body);
    return out;
  }

 private:
  HttpResult record(std::vector<Call>& into, Call call, const Script& script, const HttpResult& answer) {
    {
      std::lock_guard lock(mu_);
      into.push_back(call);
    }
    return script ? script(call) : answer;
  }
  std::vector<Call> copy(const std::vector<Call>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  mutable std::mutex mu_;
  std::vector<Call> boot_, bootPosts_, apiPosts_;
};

}  // namespace tarvo::guard::testing

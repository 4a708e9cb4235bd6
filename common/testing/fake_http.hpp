#pragma once
// An HttpClient for tests: records every request and answers from a script, 200 with an
// empty body by default. Safe for concurrent use.

#include <functional>
#include <mutex>
#include <vector>

#include "common/http/client.hpp"

namespace tarvo::testing {

class FakeHttpClient : public http::HttpClient {
 public:
  using Script = std::function<Result<http::ClientAnswer>(const http::ClientRequest&)>;

  FakeHttpClient() = default;
  explicit FakeHttpClient(Script s) : script_(std::move(s)) {}

  Result<http::ClientAnswer> send(const http::ClientRequest& req) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      script = script_;
    }
    if (script) return script(req);
    return http::ClientAnswer{200, ""};
  }

  void setScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<http::ClientRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<http::ClientRequest> requests_;
};

}  // namespace tarvo::testing

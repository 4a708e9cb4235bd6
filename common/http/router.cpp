#include "common/http/router.hpp"

#include <algorithm>

namespace tarvo::http {

void methodNotAllowed(const Request&, Response& res) { plainError(res, 405); }

Handler withMethods(std::vector<std::string> methods, Handler h, Handler wrongMethod) {
  if (methods.empty() || !h) return h;
  return [methods = std::move(methods), h = std::move(h), wrong = std::move(wrongMethod)](const Request& req,
                                                                                          Response& res) {
    if (std::find(methods.begin(), methods.end(), req.method) != methods.end()) {
      h(req, res);
    } else if (wrong) {
      wrong(req, res);
    } else {
      methodNotAllowed(req, res);
    }
  };
}

void notFound(Response& res) { errorReply(res, 404, "404 page not found"); }

HeadCheck anyHead() {
  return [](const Request&, Response&) { return false; };
}

void Router::handle(const std::string& path, Handler h, HeadCheck check) {
  exact_[path] = Entry{std::move(h), std::move(check)};
}

void Router::handlePrefix(const std::string& prefix, Handler h, HeadCheck check) {
  prefix_[prefix] = Entry{std::move(h), std::move(check)};
}

void Router::handleUpgrade(const std::string& path, UpgradeHandler up, Handler h) {
  upgrade_[path] = std::move(up);
  exact_[path] = Entry{std::move(h), {}};
}

const Router::Entry* Router::find(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  const Entry* found = nullptr;
  size_t best = 0;
  for (const auto& [prefix, route] : prefix_) {
    if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
      best = prefix.size();
      found = &route;
    }
  }
  return found;
}

bool Router::checksHead(const std::string& path) const {
  const Entry* r = find(path);
  return r && r->check;
}

bool Router::serves(const std::string& path) const { return find(path) != nullptr; }

bool Router::refuseHead(const Request& head, Response& res) const {
  const Entry* r = find(head.path);
  return r && r->check && r->check(head, res);
}

void Router::dispatch(const Request& req, Response& res) const {
  const Entry* r = find(req.path);
  if (r && r->handler) {
    r->handler(req, res);
  } else {
    notFound(res);
  }
  if (!res.body.empty() && res.header("Content-Type").empty())
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
}

const UpgradeHandler* Router::upgradeFor(const Request& req) const {
  auto it = upgrade_.find(req.path);
  if (it == upgrade_.end() || !it->second || !req.hasHeader("Upgrade")) return nullptr;
  return &it->second;
}
}  // namespace tarvo::http

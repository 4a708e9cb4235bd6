#include "common/http/router.hpp"

namespace tarvo::http {

void notFound(Response& res) { errorReply(res, 404, "404 page not found"); }

HeadCheck anyHead() {
  return [](const Request&, Response&) { return false; };
}

void Router::handle(const std::string& path, Handler h, HeadCheck check) {
  exact_[path] = Route{std::move(h), std::move(check)};
}

void Router::handlePrefix(const std::string& prefix, Handler h, HeadCheck check) {
  prefix_[prefix] = Route{std::move(h), std::move(check)};
}

void Router::handleUpgrade(const std::string& path, UpgradeHandler up, Handler h) {
  upgrade_[path] = std::move(up);
  exact_[path] = Route{std::move(h), {}};
}

const Router::Route* Router::find(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  const Route* found = nullptr;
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
  const Route* r = find(path);
  return r && r->check;
}

bool Router::serves(const std::string& path) const { return find(path) != nullptr; }

bool Router::refuseHead(const Request& head, Response& res) const {
  const Route* r = find(head.path);
  return r && r->check && r->check(head, res);
}

void Router::dispatch(const Request& req, Response& res) const {
  const Route* r = find(req.path);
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

#include "tarvo-guard/core/order_waits.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::guard {

namespace {

// The host that acts on the VM's pending action, if any: a start's target, the owner of
// anything else.
const std::string* orderedHost(const VMRecord& vm) {
  const std::string& a = vm.pending_action;
  if (a == action::kStart) return vm.target_host_id.empty() ? nullptr : &vm.target_host_id;
  if (a == action::kStop || a == action::kDestroy) return &vm.host_id;
  if (a == action::kMigrate && !vm.target_host_id.empty()) return &vm.host_id;
  return nullptr;
}

// FNV-1a over every order's identity: the VM, the action, the target and when it was
// given, so the same order given again counts as new.
struct Digest {
  uint64_t h = 14695981039346656037ull;
  bool any = false;

  void mix(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // field separator
  }
  void add(const std::string& uuid, const VMRecord& vm) {
    any = true;
    mix(uuid);
    mix(vm.pending_action);
    mix(vm.target_host_id);
    mix(std::to_string(vm.pending_action_since));
  }
  std::string text() const { return any ? fmt::format("{:016x}", h) : std::string(); }
};

}  // namespace

std::string orderDigest(const ClusterState& state, const std::string& host) {
  Digest d;
  for (const auto& [uuid, vm] : state.vms)
    if (const std::string* h = orderedHost(vm); h && *h == host) d.add(uuid, vm);
  return d.text();
}

void OrderWaits::prune() {
  for (auto it = byHost_.begin(); it != byHost_.end();) {
    if (it->second.waiter->over())
      it = byHost_.erase(it);
    else
      ++it;
  }
}

bool OrderWaits::wait(const ClusterState& state, const std::string& host, const std::string& seen,
                      std::shared_ptr<OrderWaiter> waiter) {
  std::string now = orderDigest(state, host);
  std::shared_ptr<OrderWaiter> earlier;
  {
    std::lock_guard g(mu_);
    if (now != seen) {
      waiter->wake(now);
      return true;
    }
    prune();
    auto it = byHost_.find(host);
    if (it == byHost_.end() && byHost_.size() >= limit_) return false;
    if (it == byHost_.end()) {
      byHost_.emplace(host, Entry{seen, std::move(waiter)});
    } else {
      earlier = std::exchange(it->second.waiter, std::move(waiter));
      it->second.seen = seen;
    }
  }
  // A host has one worker loop: an earlier wait of it is stale.
  if (earlier) earlier->wake(now);
  return true;
}

void OrderWaits::written(const ClusterState& state) {
  std::vector<std::pair<std::shared_ptr<OrderWaiter>, std::string>> due;
  {
    std::lock_guard g(mu_);
    prune();
    if (byHost_.empty()) return;
    // Every host's digest in one walk: a heartbeat writes the state, and the walk must
    // not grow with hosts times VMs.
    std::map<std::string, Digest> now;
    for (const auto& [host, e] : byHost_) now.emplace(host, Digest{});
    for (const auto& [uuid, vm] : state.vms) {
      const std::string* h = orderedHost(vm);
      if (!h) continue;
      if (auto it = now.find(*h); it != now.end()) it->second.add(uuid, vm);
    }
    for (auto it = byHost_.begin(); it != byHost_.end();) {
      std::string digest = now[it->first].text();
      if (digest == it->second.seen) {
        ++it;
        continue;
      }
      due.emplace_back(std::move(it->second.waiter), std::move(digest));
      it = byHost_.erase(it);
    }
  }
  for (auto& [w, digest] : due) w->wake(digest);
}

void OrderWaits::releaseAll() {
  std::map<std::string, Entry> gone;
  {
    std::lock_guard g(mu_);
    gone.swap(byHost_);
  }
  // Dropped outside the lock: letting a waiter go may close its connection.
}

size_t OrderWaits::waiting() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& [host, e] : byHost_) n += e.waiter->over() ? 0 : 1;
  return n;
}

}  // namespace tarvo::guard

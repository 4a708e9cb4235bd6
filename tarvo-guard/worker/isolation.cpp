#include "tarvo-guard/worker/isolation.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "tarvo-guard/worker/support.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- decisions

std::optional<int64_t> masterContact(const ClusterState& state, const std::string& self, int64_t now) {
  std::optional<int64_t> newest;
  for (const auto& [name, node] : state.nodes) {
    if (name == self) continue;
    // A stamp from a clock that runs ahead must not keep a cut-off master in the role.
    const int64_t stamp = std::min(node.last_heartbeat, now);
    if (!newest || stamp > *newest) newest = stamp;
  }
  return newest;
}

bool silentTooLong(int64_t now, int64_t lastContact, int64_t isolationSeconds) {
  return now - lastContact >= isolationSeconds;
}

bool isolatedNow(bool silent, bool anyAgentReachable, const std::string& address, bool addressReachable) {
  return silent && !anyAgentReachable && !address.empty() && !addressReachable;
}

std::vector<std::string> peerAddresses(const ClusterState& state, const std::string& self) {
  std::vector<std::string> out;
  for (const auto& [name, node] : state.nodes)
    if (name != self && !node.host_ip.empty()) out.push_back(node.host_ip);
  return out;
}

bool poweredOn(int state) {
  return state == kStateRunning || state == kStateBlocked || state == kStatePaused ||
         state == kStateShuttingDown || state == kStateSuspended;
}

// ---------------------------------------------------------------- probes

bool tcpAnswers(const std::string& address, const std::vector<int>& ports, int timeoutMs) {
  std::vector<Fd> socks;
  std::vector<pollfd> fds;
  for (int port : ports) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) continue;
    Fd s(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      freeaddrinfo(res);
      continue;
    }
    const int rc = ::connect(s.fd, res->ai_addr, res->ai_addrlen);
    const int err = errno;
    freeaddrinfo(res);
    if (rc == 0 || (rc < 0 && err == ECONNREFUSED)) return true;
    if (rc < 0 && err != EINPROGRESS) continue;  // no route, unreachable: no answer here
    fds.push_back({s.fd, POLLOUT, 0});
    socks.push_back(std::move(s));
  }
  // Each finished connect is either an answer (connected, refused) or a dead end.
  int left = timeoutMs;
  while (!fds.empty() && left > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    int n = ::poll(fds.data(), fds.size(), left);
    if (n < 0 && errno != EINTR) return false;
    for (size_t i = 0; n > 0 && i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0 || soErr == ECONNREFUSED) return true;
      fds.erase(fds.begin() + static_cast<long>(i));
    }
    left -= static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
  }
  return false;
}

bool NetworkProbe::agentAnswers(const std::string& hostIp) {
  // Any status will do; the root path is answered without touching shared storage.
  return ctx_.peers && ctx_.peers->bootAgentRequest(hostIp, "/").ok();
}

bool NetworkProbe::addressAnswers(const std::string& address) {
  // DNS, SSH, HTTP, HTTPS: a gateway answers one of them, if only with a refusal.
  return tcpAnswers(address, {53, 22, 80, 443}, 3000);
}

// ---------------------------------------------------------------- the unit

void IsolationWatch::remember(const ClusterState& state) {
  knownPeers_ = peerAddresses(state, ctx_.nodeName);
  pinned_.clear();
  for (const auto& [uuid, vm] : state.vms)
    if (vm.has_passthrough) pinned_.insert(vm.name);
}

std::vector<std::string> IsolationWatch::peers(bool master) {
  if (master) {
    std::lock_guard lock(ctx_.store.mu);
    remember(ctx_.store.state);
    return knownPeers_;
  }
  // The state file may be out of reach with the network; what was last read stands.
  StateFileRead sr = readClusterState(ctx_);
  if (sr.parsed) remember(sr.state);
  return knownPeers_;
}

std::optional<int64_t> IsolationWatch::contact(bool master, int64_t lastDelivered, int64_t now) {
  if (!master) return std::max(lastDelivered, startedAt_);
  std::lock_guard lock(ctx_.store.mu);
  auto c = masterContact(ctx_.store.state, ctx_.nodeName, now);
  if (!c) return std::nullopt;
  return std::max(*c, startedAt_);
}

bool IsolationWatch::check(int64_t lastDelivered) {
  const GuardConfig& cfg = ctx_.config;
  const int64_t now = ctx_.clock->unixNow();
  if (startedAt_ == 0) startedAt_ = now;
  const bool master = ctx_.isMaster.load();

  int64_t silence = 0;
  if (!isolated_) {
    if (!poweredOff_.empty() && lastDelivered > isolatedAt_) restartStillOurs();
    auto c = contact(master, lastDelivered, now);
    if (c) silence = now - *c;
    if (!c || !silentTooLong(now, *c, cfg.isolation_seconds)) {
      probedThisSilence_ = false;
      return false;
    }
  } else if (lastDelivered > isolatedAt_) {
    // The master took a heartbeat sent since the cut: back in the cluster.
    logf("[ISOLATION] Node {} reaches the master again: rejoining the cluster.", ctx_.nodeName);
    isolated_ = false;
    restartStillOurs();
    return false;
  }

  // Every probe at once: a cut host waits for its timeouts only once per cycle.
  const std::vector<std::string> others = peers(master);
  std::vector<std::future<bool>> agents;
  for (const auto& ip : others)
    agents.push_back(std::async(std::launch::async, [this, ip] { return probe_.agentAnswers(ip); }));
  const std::string& address = cfg.isolation_address;
  const bool addressUp = !address.empty() && probe_.addressAnswers(address);
  std::string answering;
  for (size_t i = 0; i < agents.size(); ++i)
    if (agents[i].get() && answering.empty()) answering = "the agent of " + others[i];
  const bool agentUp = !answering.empty();
  if (!agentUp && addressUp) answering = "the isolation address " + address;

  if (!isolatedNow(true, agentUp, address, addressUp)) {
    if (isolated_) {
      logf("[ISOLATION] Node {}: {} answers again: rejoining the cluster.", ctx_.nodeName, answering);
      isolated_ = false;
    } else if (!probedThisSilence_ && agentUp == addressUp && !agentUp) {
      logf("[ISOLATION] No contact with the cluster for {}s and no other node's agent answers, but without an "
           "isolation address node {} is never taken as isolated.",
           cfg.isolation_seconds, ctx_.nodeName);
    } else if (!probedThisSilence_) {
      logf("[ISOLATION] No contact with the cluster for {}s, but {} answers: node {} is not isolated.",
           cfg.isolation_seconds, answering, ctx_.nodeName);
    }
    probedThisSilence_ = true;
    return false;
  }
  if (isolated_) return true;

  isolated_ = true;
  isolatedAt_ = now;
  logf("[ISOLATION] Node {} is isolated: no contact with the cluster for {}s, no other node's agent answers "
       "and neither does the isolation address {}. Powering off its VMs{}.",
       ctx_.nodeName, silence, address,
       master ? " and releasing the master role" : "");
  powerOff();
  return true;
}

void IsolationWatch::powerOff() {
  virt::HvConnect conn = hv_.connect();
  if (!conn.ok()) {
    logf("[ISOLATION] Unable to reach libvirt to power VMs off: {}", conn.error());
    return;
  }
  auto domains = (*conn)->listAllDomains();
  if (!domains.ok()) {
    logf("[ISOLATION] Unable to list the VMs to power off: {}", domains.error());
    return;
  }
  for (auto& d : *domains) {
    auto st = d->state();
    if (!st.ok() || !poweredOn(*st)) continue;
    const std::string name = d->name();
    if (pinned_.count(name)) {
      // Nothing starts it elsewhere, so it cannot run twice; stopping it only loses it.
      logf("[ISOLATION] VM '{}' left running: pinned to this host's hardware (Passthrough).", name);
      continue;
    }
    if (auto r = d->destroy(); !r.ok()) {
      logf("[ISOLATION] Power-off of VM '{}' failed: {}", name, r.error());
      continue;
    }
    poweredOff_.insert(name);
    logf("[ISOLATION] VM '{}' powered off.", name);
  }
}

void IsolationWatch::restartStillOurs() {
  // The heartbeat that brought this host back reported these VMs off, so the master will
  // not start them anywhere; those it has not moved meanwhile are started here again.
  std::set<std::string> names;
  names.swap(poweredOff_);
  StateFileRead sr = readClusterState(ctx_);
  if (!sr.parsed) return;
  virt::HvConnect conn = hv_.connect();
  if (!conn.ok()) return;
  for (const auto& [uuid, vm] : sr.state.vms) {
    if (!names.count(vm.name) || vm.host_id != ctx_.nodeName || !vm.pending_action.empty() ||
        !vm.target_host_id.empty())
      continue;
    auto dom = (*conn)->lookupByName(vm.name);
    if (!dom.ok()) continue;
    if (auto r = (*dom)->create(); !r.ok()) {
      logf("[ISOLATION] VM '{}' is still assigned here but failed to start again: {}", vm.name, r.error());
      continue;
    }
    logf("[ISOLATION] VM '{}' is still assigned here: started again.", vm.name);
  }
}

}  // namespace tarvo::guard

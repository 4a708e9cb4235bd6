#pragma once
// The isolation response: a host that has not reached the cluster for a set time and
// reaches neither another host's agent nor its isolation address is cut off, and powers
// its VMs off before the master starts them elsewhere. The decisions are plain
// functions; the probes sit behind ReachabilityProbe.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "common/virt/hypervisor.hpp"
#include "tarvo-guard/core/context.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- decisions

// When this host last reached the cluster. A worker: the stamp of its last heartbeat
// the master took. The master, whose own heartbeats go to itself and prove nothing: the
// newest heartbeat of another host in its state (no later than now), or nullopt when it
// knows no other host, and so has nobody who could take its VMs over.
std::optional<int64_t> masterContact(const ClusterState& state, const std::string& self, int64_t now);

// Whether the silence is long enough to look for the cluster by other ways.
bool silentTooLong(int64_t now, int64_t lastContact, int64_t isolationSeconds);

// Cut off: silent too long, no other host's agent answers and the isolation address does
// not either. Without an isolation address a host never counts as cut off: alone, it
// cannot tell its own cut from the death of every other host.
bool isolatedNow(bool silent, bool anyAgentReachable, const std::string& address, bool addressReachable);

// The other hosts' addresses, from the state's host records.
std::vector<std::string> peerAddresses(const ClusterState& state, const std::string& self);

// The domain states a power-off ends: every state in which QEMU runs. VMs with
// passthrough devices are left running: they are never started elsewhere.
bool poweredOn(int state);

// ---------------------------------------------------------------- probes

class ReachabilityProbe {
 public:
  virtual ~ReachabilityProbe() = default;
  // Any answer of the boot agent at hostIp, whatever its status.
  virtual bool agentAnswers(const std::string& hostIp) = 0;
  // A TCP connection to the address accepted or refused: either way it answered.
  virtual bool addressAnswers(const std::string& address) = 0;
};

// The agent through the daemon's own boot-agent client; the address by TCP connects to a
// few usual ports at once (a refusal, from a router that filters nothing, is as good as
// an acceptance), so no raw socket and no extra capability is needed for ICMP.
class NetworkProbe : public ReachabilityProbe {
 public:
  explicit NetworkProbe(GuardContext& ctx) : ctx_(ctx) {}
  bool agentAnswers(const std::string& hostIp) override;
  bool addressAnswers(const std::string& address) override;

 private:
  GuardContext& ctx_;
};

// TCP connect to address on each port at once, for at most timeoutMs: true at the first
// port that accepts or refuses. Exposed for tests over loopback.
bool tcpAnswers(const std::string& address, const std::vector<int>& ports, int timeoutMs);

// ---------------------------------------------------------------- the unit

class IsolationWatch {
 public:
  IsolationWatch(GuardContext& ctx, virt::Hypervisor& hv, ReachabilityProbe& probe)
      : ctx_(ctx), hv_(hv), probe_(probe) {}

  // Once per cycle, after the heartbeat. lastDelivered: the stamp of this host's latest
  // heartbeat the master took (0 for none yet). Returns whether the host is cut off;
  // powers its VMs off when it becomes so and starts them again on its return when the
  // cluster has left them here.
  bool check(int64_t lastDelivered);
  bool isolated() const { return isolated_; }

 private:
  void remember(const ClusterState& state);
  std::vector<std::string> peers(bool master);
  std::optional<int64_t> contact(bool master, int64_t lastDelivered, int64_t now);
  void powerOff();
  void restartStillOurs();

  GuardContext& ctx_;
  virt::Hypervisor& hv_;
  ReachabilityProbe& probe_;
  bool isolated_ = false;
  bool probedThisSilence_ = false;
  int64_t startedAt_ = 0;
  int64_t isolatedAt_ = 0;
  std::vector<std::string> knownPeers_;
  std::set<std::string> pinned_;      // names of passthrough VMs, never started elsewhere
  std::set<std::string> poweredOff_;  // names of the VMs this host powered off
};

}  // namespace tarvo::guard

#pragma once
// The heartbeat of each cycle: the local domains (their definitions synced to the shared
// storage on the way), a sample of the host, the score file, and the report to the
// master that the state file names, with its failures logged under a throttle.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "common/virt/hypervisor.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/worker/host_sampler.hpp"

namespace tarvo::guard {

// ---------------------------------------------------------------- decisions

// Whether the definition file must be (re)written: it is missing, or the domain runs
// and the file differs.
bool definitionNeedsWrite(const std::optional<std::string>& fileContent, int state,
                          const std::string& xml);

// 100 - used share in percent, plus 40 with snapshots; nullopt when total is 0.
std::optional<double> hostScore(int64_t totalMb, int64_t usedMb, bool hasSnapshots);

// A failure message with the figures that change from try to try masked ("after 5001
// milliseconds", "with 0 bytes received" from the HTTP client), so that one outage
// reads as one failure. Addresses, ports and statuses are kept.
std::string failureShape(const std::string& m);

// The log throttle of heartbeat failures; messages are compared by their shape.
class HeartbeatFailures {
 public:
  // Returns the line to log for message m at now, or nullopt when it is throttled.
  std::optional<std::string> fail(const std::string& m, int64_t now);
  // Returns the recovery line once after failures.
  std::optional<std::string> succeed();
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
  std::string lastError_;
  int64_t lastErrorAt_ = 0;
};

// ---------------------------------------------------------------- the unit

class Heartbeat {
 public:
  Heartbeat(GuardContext& ctx, virt::Hypervisor& hv) : ctx_(ctx), hv_(hv) {}

  void report();
  bool failing() const { return failures_.failing(); }
  // The stamp of the latest heartbeat the master took; 0 before the first.
  int64_t lastDelivered() const { return lastDelivered_; }

 private:
  struct DomainScan {
    std::vector<VMStatus> vms;
    bool anySnapshots = false;
    int64_t active = 0;
  };

  // nullopt when libvirt could not be asked (the failure is reported).
  std::optional<DomainScan> scanDomains();
  void markSnapshots(const std::string& uuid);
  void syncDefinition(virt::HvDomain& d, const std::string& name, int state);
  void writeScoreFile(const DomainScan& scan, const HostResource& res);
  std::string heartbeatBody(DomainScan&& scan, const HostResource& res);
  // The master's address from the state file; nullopt when there is none to send to
  // (the failure is reported).
  std::optional<std::string> findMaster();
  void send(const std::string& master, const std::string& body);
  void failed(const std::string& m);

  GuardContext& ctx_;
  virt::Hypervisor& hv_;
  HeartbeatFailures failures_;
  CpuSampler cpu_;
  int64_t sentStamp_ = 0;
  int64_t lastDelivered_ = 0;
};

}  // namespace tarvo::guard

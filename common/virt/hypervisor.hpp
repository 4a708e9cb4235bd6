#pragma once
// The local hypervisor through libvirt's C library: short-lived connections, the domains
// they list, and the few operations performed on them. The real implementation is
// libvirt_hypervisor.cpp; tests use FakeHypervisor (common/testing/fake_hypervisor.hpp).

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tarvo::virt {

class HvDomain {
 public:
  virtual ~HvDomain() = default;
  virtual std::string name() = 0;
  // Lower-case 8-4-4-4-12 form; empty when it cannot be read.
  virtual std::string uuid() = 0;
  // libvirt's virDomainState number.
  virtual Result<int> state() = 0;
  virtual Result<int> snapshotCount() = 0;
  virtual Result<std::string> inactiveXml() = 0;
  virtual Result<void> create() = 0;
  virtual Result<void> destroy() = 0;
  virtual Result<void> undefine() = 0;
};

// An open connection; closing it is the destructor's job.
class HvConnection {
 public:
  virtual ~HvConnection() = default;
  // Active and inactive domains, in the order the hypervisor lists them.
  virtual Result<std::vector<std::unique_ptr<HvDomain>>> listAllDomains() = 0;
  virtual Result<std::unique_ptr<HvDomain>> lookupByName(const std::string& name) = 0;
  // A persistent definition, replacing one of the same name and UUID.
  virtual Result<std::unique_ptr<HvDomain>> defineXml(const std::string& xml) = 0;
};

// A connection or why there is none. socketFailed tells a daemon whose socket could not
// be reached at all from one that refused the connection.
struct [[nodiscard]] HvConnect : Result<std::unique_ptr<HvConnection>> {
  using Result::Result;
  bool socketFailed = false;

  static HvConnect unreachable(std::string message) {
    HvConnect c = Error{std::move(message)};
    c.socketFailed = true;
    return c;
  }
};

// Opens connections to the local daemon.
class Hypervisor {
 public:
  virtual ~Hypervisor() = default;
  virtual HvConnect connect() = 0;
};

// libvirt through its UNIX socket: a reachability check of the socket with a 2-second
// limit, then "qemu:///system".
std::unique_ptr<Hypervisor> makeLibvirtHypervisor(const std::string& socketPath);

}  // namespace tarvo::virt

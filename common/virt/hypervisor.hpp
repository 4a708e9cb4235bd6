#pragma once
// The local hypervisor through libvirt's C library: short-lived connections, the domains
// they list, and the few operations performed on them. The real implementation is
// libvirt_hypervisor.cpp; tests use FakeHypervisor (common/testing/fake_hypervisor.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::virt {

// A value or the error text of the call that failed.
template <typename T>
struct HvResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

class HvDomain {
 public:
  virtual ~HvDomain() = default;
  virtual std::string name() = 0;
  // Lower-case 8-4-4-4-12 form; empty when it cannot be read.
  virtual std::string uuid() = 0;
  // libvirt's virDomainState number.
  virtual HvResult<int> state() = 0;
  virtual HvResult<int> snapshotCount() = 0;
  virtual HvResult<std::string> inactiveXml() = 0;
  // Empty string on success, else the error.
  virtual std::string create() = 0;
  virtual std::string destroy() = 0;
  virtual std::string undefine() = 0;
};

// An open connection; closing it is the destructor's job.
class HvConnection {
 public:
  virtual ~HvConnection() = default;
  // Active and inactive domains, in the order the hypervisor lists them.
  virtual HvResult<std::vector<std::unique_ptr<HvDomain>>> listAllDomains() = 0;
  virtual HvResult<std::unique_ptr<HvDomain>> lookupByName(const std::string& name) = 0;
  // A persistent definition, replacing one of the same name and UUID.
  virtual HvResult<std::unique_ptr<HvDomain>> defineXml(const std::string& xml) = 0;
};

struct HvConnect {
  std::unique_ptr<HvConnection> conn;
  bool socketFailed = false;  // the daemon's socket could not be reached at all
  std::string error;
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

#pragma once
// The hypervisor settings VM definitions follow: the keys "vm_domain_type",
// "vm_machine_type" and "vm_cpu_mode" of the daemon's configuration file. Left empty,
// a definition names a KVM guest of the newest q35 machine; hosts without KVM or with
// an older QEMU set them.

#include <optional>
#include <string>

namespace tarvo::virt {

struct DomainPlatform {
  std::string domainType;              // "kvm" when empty
  std::string machine;                 // "pc-q35-8.0" when empty
  std::optional<std::string> cpuMode;  // unset: the definition's own choice; "" a <cpu> without mode

  std::string type() const { return domainType.empty() ? "kvm" : domainType; }
  std::string machineType() const { return machine.empty() ? "pc-q35-8.0" : machine; }
};

// The settings in a daemon configuration text; keys absent (or a text that does not
// parse) leave them empty.
DomainPlatform platformFromConfig(const std::string& guardJson);

}  // namespace tarvo::virt

#include "common/virt/platform.hpp"

#include "common/json.hpp"
#include "common/result.hpp"

namespace tarvo::virt {

namespace {

struct PlatformKeys {
  std::string vm_domain_type;
  std::string vm_machine_type;
  std::optional<std::string> vm_cpu_mode;
  static void fields(auto& s, auto& v) {
    v("vm_domain_type", s.vm_domain_type);
    v("vm_machine_type", s.vm_machine_type);
    v("vm_cpu_mode", s.vm_cpu_mode);
  }
};

}  // namespace

DomainPlatform platformFromConfig(const std::string& guardJson) {
  PlatformKeys k;
  ignoreResult(json::fromJson(guardJson, k), "a bad file leaves the defaults");
  return {k.vm_domain_type, k.vm_machine_type, k.vm_cpu_mode};
}

}  // namespace tarvo::virt

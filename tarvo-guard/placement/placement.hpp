#pragma once
// Placement and dependency rules shared by the master (scheduler, control API) and
// provisioning; plain functions over the VMs there are. A VM is on or heading to a
// host when its host_id or its target_host_id names it.

#include <map>
#include <string>

#include "common/records.hpp"

namespace tarvo::guard {

using VMMap = std::map<std::string, VMRecord>;

struct DependencyCheck {
  bool satisfied = true;
  std::string reason;  // empty when satisfied
};

DependencyCheck dependenciesSatisfied(const VMMap& vms, const VMRecord& vm);

// Placing VM (key uuid) on host would break an anti-affinity rule of either side.
bool hasAntiAffinityConflict(const VMMap& vms, const std::string& uuid, const VMRecord& vm,
                             const std::string& host);

// The VM has no affinity list, or one of its partners is on or heading to host.
bool hasAffinityPartner(const VMMap& vms, const VMRecord& vm, const std::string& host);

}  // namespace tarvo::guard

#pragma once
// Placement and dependency rules shared by the master (scheduler, control API) and
// provisioning; plain functions over the VMs there are. A VM is on or heading to a
// host when its host_id or its target_host_id names it.

#include <map>
#include <string>
#include <vector>

#include "common/records.hpp"

namespace tarvo::guard {

using VMMap = std::map<std::string, VMRecord>;

struct DependencyCheck {
  bool satisfied = true;
  std::string reason;  // empty when satisfied
};

// One host weighed for a VM, and the verdict: "chosen", or why it was passed over.
struct PlacementCandidate {
  std::string host;
  std::string verdict;
  double value = 0;  // the figure compared, where one was (lower or higher wins per rule)

  static void fields(auto& s, auto& v) {
    v("host", s.host);
    v("verdict", s.verdict);
    v("value", s.value);
  }
};
using PlacementCandidates = std::vector<PlacementCandidate>;

// Marks `chosen` and every other host compared as passed over for its higher (or lower)
// value; hosts already given a verdict keep it.
void settleCandidates(PlacementCandidates& cands, const std::string& chosen, const char* lostVerdict);

DependencyCheck dependenciesSatisfied(const VMMap& vms, const VMRecord& vm);

// Placing VM (key uuid) on host would break an anti-affinity rule of either side.
bool hasAntiAffinityConflict(const VMMap& vms, const std::string& uuid, const VMRecord& vm,
                             const std::string& host);

// The VM has no affinity list, or one of its partners is on or heading to host.
bool hasAffinityPartner(const VMMap& vms, const VMRecord& vm, const std::string& host);

}  // namespace tarvo::guard

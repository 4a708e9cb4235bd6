#include "tarvo-guard/placement/placement.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvo::guard {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool onOrHeadingTo(const VMRecord& vm, const std::string& host) {
  return vm.host_id == host || vm.target_host_id == host;
}

}  // namespace

void settleCandidates(PlacementCandidates& cands, const std::string& chosen, const char* lostVerdict) {
  for (auto& c : cands) {
    if (!c.verdict.empty()) continue;
    c.verdict = c.host == chosen ? "chosen" : lostVerdict;
  }
}

DependencyCheck dependenciesSatisfied(const VMMap& vms, const VMRecord& vm) {
  for (const auto& dep : vm.depends_on) {
    auto it = vms.find(dep);
    if (it == vms.end())
      return {false, fmt::format("dipendenza '{}' non trovata (forse cancellata)", dep)};
    if (it->second.state != kStateRunning)
      return {false, fmt::format("in attesa che '{}' sia in esecuzione", it->second.name)};
  }
  return {};
}

bool hasAntiAffinityConflict(const VMMap& vms, const std::string& uuid, const VMRecord& vm,
                             const std::string& host) {
  for (const auto& [key, other] : vms) {
    if (key == uuid || !onOrHeadingTo(other, host)) continue;
    if (contains(vm.anti_affinity_with, key) || contains(other.anti_affinity_with, uuid)) return true;
  }
  return false;
}

bool hasAffinityPartner(const VMMap& vms, const VMRecord& vm, const std::string& host) {
  if (vm.affinity_with.empty()) return true;
  for (const auto& partner : vm.affinity_with) {
    auto it = vms.find(partner);
    if (it != vms.end() && onOrHeadingTo(it->second, host)) return true;
  }
  return false;
}

}  // namespace tarvo::guard

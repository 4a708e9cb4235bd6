#include "tarvo-guard/provisioning/creation.hpp"

#include <algorithm>

#include "common/http/error_body.hpp"
#include "common/json.hpp"
#include "common/validate.hpp"

namespace tarvo::guard {

std::string creationRequestProblem(const VMCreationRequest& req) {
  if (auto name = validate::vmName(req.name); !name) return "Invalid VM name: " + name.error();
  // qemu-img reads anything but an absolute path as a possible protocol ("nbd:",
  // "json:{...}") or option, and parses options even after the file name.
  if (req.disk_path.empty() || req.disk_path[0] != '/' ||
      req.disk_path.find('\0') != std::string::npos)
    return "Invalid disk_path: an absolute path is required";
  if (!req.disk_size.empty() && req.disk_size[0] == '-') return "Invalid disk_size: must not start with '-'";
  return {};
}

std::variant<VMCreationRequest, Refusal> validateCreation(const http::Request& httpReq) {
  VMCreationRequest req;
  if (!json::fromJson(httpReq.body, req).ok()) return Refusal{400, "Invalid JSON payload"};
  if (std::string problem = creationRequestProblem(req); !problem.empty()) return Refusal{400, problem};
  for (const auto& id : req.anti_affinity_with) {
    if (std::find(req.affinity_with.begin(), req.affinity_with.end(), id) != req.affinity_with.end())
      return Refusal{409, http::errorBody("VM '" + id + "' cannot be both affine and anti-affine at the same time")};
  }
  return req;
}

VMRecord newVMRecord(const VMCreationRequest& req) {
  VMRecord rec;
  rec.name = req.name;
  rec.state = kStateShutOff;
  rec.target_host_id = req.target_host;
  rec.pending_action = action::kStart;
  rec.has_passthrough = !req.usb_devices.empty() || !req.pci_devices.empty();
  rec.depends_on = req.depends_on;
  rec.boot_priority = req.boot_priority;
  rec.affinity_with = req.affinity_with;
  rec.anti_affinity_with = req.anti_affinity_with;
  return rec;
}

NewVMPlacement placeNewVM(const VMMap& vms, const std::string& uuid, VMRecord& rec, int64_t now) {
  if (hasAntiAffinityConflict(vms, uuid, rec, rec.target_host_id))
    return {Refusal{409, http::errorBody("target host '" + rec.target_host_id +
                                         "' violates an anti-affinity rule for this VM")},
            {}};
  DependencyCheck deps = dependenciesSatisfied(vms, rec);
  if (deps.satisfied) return {};
  rec.pending_action = action::kStartPendingDeps;
  rec.dependency_wait_since = now;
  return {std::nullopt, deps.reason};
}

}  // namespace tarvo::guard

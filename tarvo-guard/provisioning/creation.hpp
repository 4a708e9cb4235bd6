#pragma once
// The decisions of VM creation, apart from its files and the state lock: whether a
// request may go on, the record it enters and what the placement rules make of it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/http/message.hpp"
#include "common/records.hpp"
#include "tarvo-guard/placement/placement.hpp"
#include "tarvo-guard/provisioning/domain_xml.hpp"

namespace tarvo::guard {

// A refused creation: the status and the message of its error answer.
struct Refusal {
  int status = 0;
  std::string message;
};

// Why a request must be refused before anything is created, or "" when it may go on:
// a name that cannot be a file name, a disk path that is not absolute (or could be read
// as an option or a protocol), a size that starts with "-".
std::string creationRequestProblem(const VMCreationRequest& req);

// The request a creation call carries, or its refusal: a body that is not the request, a problem above, or a VM both affine and anti-affine. These
// need only the request, so nothing is created and qemu-img never runs for them.
std::variant<VMCreationRequest, Refusal> validateCreation(const http::Request& httpReq);

// The record a created VM enters the state with: shut off on its target host, to be
// started there.
VMRecord newVMRecord(const VMCreationRequest& req);

// What the placement rules make of a new VM's record (key uuid) against the VMs there
// are: refused when its target host breaks an anti-affinity rule; else, with a dependency
// not running, its start waits from now on, and waitReason says for what.
struct NewVMPlacement {
  std::optional<Refusal> refusal;
  std::string waitReason;  // "" when it starts at once
};
NewVMPlacement placeNewVM(const VMMap& vms, const std::string& uuid, VMRecord& rec, int64_t now);

}  // namespace tarvo::guard

#pragma once
// VM creation and storage pool registration on the master.
//
// Creation allocates the disk with qemu-img, writes the definition into the shared
// definition directory and enters the VM with a pending start; the worker of the target
// host defines and starts it. The disk and the definition are claimed with exclusive
// creates first, so an existing file is never overwritten, and a refused request removes
// what it created, so its name can be used again.

#include <chrono>
#include <string>

#include "common/http/message.hpp"
#include "common/result.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/provisioning/creation.hpp"
#include "tarvo-guard/provisioning/domain_xml.hpp"

namespace tarvo::guard {

// The bound on one qemu-img run; it never runs under the state lock.
inline constexpr std::chrono::seconds kDiskCreateTimeout{120};

// The configured platform settings for created VMs.
DomainPlatform domainPlatform(const GuardConfig& cfg);

// "/api/v1/vm/create": validate (creation.hpp), claim the files, build them, commit the
// record.
void createVMHandler(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/storage/register"
void registerStoragePoolHandler(GuardContext& ctx, const http::Request& req, http::Response& res);

// Writes "ok" into ".tarvo_access_test" in dir and removes it again, never through a
// link and never into a file with other names.
Result<void> storageWriteTest(const std::string& dir);

// Creation, registration and the three lists (which describe this host).
const ApiRoutes& provisioningRoutes();

}  // namespace tarvo::guard

// Every JSON request body the services decode, each from the same bytes.
#include <string_view>

#include "common/cluster_exec.hpp"
#include "common/json.hpp"
#include "common/records.hpp"
#include "tarvo-guard/master/cluster_exec.hpp"
#include "tarvo-guard/master/maintenance_api.hpp"
#include "tarvo-guard/master/vm_api.hpp"
#include "tarvo-guard/provisioning/domain_xml.hpp"

namespace {

template <typename T>
void decode(std::string_view text) {
  T out;
  (void)tarvo::json::fromJson(text, out);
  (void)tarvo::json::toJson(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  decode<tarvo::HeartbeatPayload>(text);
  decode<tarvo::MigrationFailureReport>(text);
  decode<tarvo::MigrationSuccessReport>(text);
  decode<tarvo::StoragePool>(text);
  decode<tarvo::guard::VMActionRequest>(text);
  decode<tarvo::guard::VMDependenciesRequest>(text);
  decode<tarvo::guard::VMAffinityRequest>(text);
  decode<tarvo::guard::NodeMaintenanceRequest>(text);
  decode<tarvo::guard::ClusterMaintenanceRequest>(text);
  decode<tarvo::guard::ModeRequest>(text);
  decode<tarvo::guard::VMCreationRequest>(text);
  decode<tarvo::guard::ClusterExecRequest>(text);
  decode<tarvo::guard::ClusterUserSyncRequest>(text);
  decode<tarvo::ExecCommandRequest>(text);
  decode<tarvo::UserSyncPayload>(text);
  decode<tarvo::ExecCommandResponse>(text);
  return 0;
}

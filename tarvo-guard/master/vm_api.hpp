#pragma once
// Control API for single VMs: queue an action, start everything that is stopped, and set
// start dependencies and (anti-)affinity rules. Handlers only change records and write
// the state file; hosts carry the actions out on their next cycle.

#include <string>
#include <vector>

#include "common/http/message.hpp"
#include "tarvo-guard/core/context.hpp"
#include "tarvo-guard/placement/placement.hpp"

namespace tarvo::guard {

struct VMActionRequest {
  std::string uuid;
  std::string action;
  std::string target_host_id;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("action", s.action);
    v("target_host_id", s.target_host_id);
  }
};

struct VMDependenciesRequest {
  std::string uuid;
  std::vector<std::string> depends_on;
  int64_t boot_priority = 0;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("depends_on", s.depends_on);
    v("boot_priority", s.boot_priority);
  }
};

struct VMAffinityRequest {
  std::string uuid;
  std::vector<std::string> affinity_with;
  std::vector<std::string> anti_affinity_with;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("affinity_with", s.affinity_with);
    v("anti_affinity_with", s.anti_affinity_with);
  }
};

// "/api/v1/vm/action"; it answers everything it cannot act on, a wrong method included,
// with an empty 200 (ignoreVMAction).
void ignoreVMAction(const http::Request& req, http::Response& res);
void handleVMAction(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/vm/start-all"
void handleStartAllVMs(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/vm/dependencies"
void handleSetVMDependencies(GuardContext& ctx, const http::Request& req, http::Response& res);
// "/api/v1/vm/affinity"
void handleSetVMAffinity(GuardContext& ctx, const http::Request& req, http::Response& res);

// True when giving VM `uuid` the dependency list `proposed` would close a cycle, that is
// when `uuid` is reachable from some entry through the other VMs' depends_on lists.
bool wouldCreateDependencyCycle(const std::string& uuid, const std::vector<std::string>& proposed,
                                const VMMap& vms);

// The waiting-for-dependency answer. The reason is escaped only where JSON requires it
// (quote, backslash, control characters), so ordinary names come out byte for byte.
std::string waitingForDependencyBody(const std::string& reason);

}  // namespace tarvo::guard

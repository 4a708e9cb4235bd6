#pragma once
// Records of the cluster state file, the score files and the heartbeat, with their
// exact keys, order and omit-when-empty rules.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tarvo {

// libvirt's virDomainState numbers.
inline constexpr int kStateRunning = 1;
inline constexpr int kStateBlocked = 2;
inline constexpr int kStatePaused = 3;
inline constexpr int kStateShuttingDown = 4;
inline constexpr int kStateShutOff = 5;
inline constexpr int kStateCrashed = 6;
inline constexpr int kStateSuspended = 7;  // by guest power management

namespace action {
inline constexpr const char* kStart = "START";
inline constexpr const char* kStop = "STOP";
inline constexpr const char* kDestroy = "DESTROY";
inline constexpr const char* kMigrate = "MIGRATE";
inline constexpr const char* kStartPendingDeps = "START_PENDING_DEPS";
}  // namespace action

struct HostResource {
  double cpu_usage_percent = 0;
  int64_t ram_total_mb = 0;
  int64_t ram_used_mb = 0;

  static void fields(auto& s, auto& v) {
    v("cpu_usage_percent", s.cpu_usage_percent);
    v("ram_total_mb", s.ram_total_mb);
    v("ram_used_mb", s.ram_used_mb);
  }
  bool operator==(const HostResource&) const = default;
};

struct NodeRecord {
  std::string host_ip;
  int64_t last_heartbeat = 0;
  std::string power_state;
  HostResource resources;
  bool maintenance_mode = false;
  bool has_snapshots = false;
  double score = 0;

  static void fields(auto& s, auto& v) {
    v("host_ip", s.host_ip);
    v("last_heartbeat", s.last_heartbeat);
    v("power_state", s.power_state);
    v("resources", s.resources);
    v("maintenance_mode", s.maintenance_mode);
    v("has_snapshots", s.has_snapshots);
    v("score", s.score);
  }
  bool operator==(const NodeRecord&) const = default;
};

struct VMRecord {
  std::string name;
  int32_t state = 0;
  std::string host_id;
  std::string target_host_id;
  std::string pending_action;
  int64_t pending_action_since = 0;
  bool has_passthrough = false;
  bool has_snapshots = false;
  int64_t migration_failure_count = 0;
  int64_t migration_blacklisted_until = 0;
  std::string last_migration_error;
  std::vector<std::string> depends_on;
  int64_t boot_priority = 0;
  int64_t dependency_wait_since = 0;
  std::vector<std::string> affinity_with;
  std::vector<std::string> anti_affinity_with;

  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("state", s.state);
    v("host_id", s.host_id);
    v("target_host_id", s.target_host_id);
    v("pending_action", s.pending_action);
    v("pending_action_since", s.pending_action_since);
    v("has_passthrough", s.has_passthrough);
    v("has_snapshots", s.has_snapshots);
    v("migration_failure_count", s.migration_failure_count);
    v("migration_blacklisted_until", s.migration_blacklisted_until);
    v("last_migration_error", s.last_migration_error, json::omitEmpty);
    v("depends_on", s.depends_on, json::omitEmpty);
    v("boot_priority", s.boot_priority);
    v("dependency_wait_since", s.dependency_wait_since, json::omitEmpty);
    v("affinity_with", s.affinity_with, json::omitEmpty);
    v("anti_affinity_with", s.anti_affinity_with, json::omitEmpty);
  }
  bool operator==(const VMRecord&) const = default;
};

struct StoragePool {
  std::string name;
  std::string path;
  std::string type;
  std::string content_type;
  bool shared = false;
  int64_t capacity_gb = 0;

  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("path", s.path);
    v("type", s.type);
    v("content_type", s.content_type);
    v("shared", s.shared);
    v("capacity_gb", s.capacity_gb);
  }
  bool operator==(const StoragePool&) const = default;
};

struct ClusterState {
  std::string mode;
  std::string master_node;
  std::string master_ip;
  std::map<std::string, NodeRecord> nodes;
  std::map<std::string, VMRecord> vms;
  std::map<std::string, StoragePool> storage_pools;
  bool cluster_maintenance_mode = false;

  static void fields(auto& s, auto& v) {
    v("mode", s.mode);
    v("master_node", s.master_node);
    v("master_ip", s.master_ip);
    v("nodes", s.nodes);
    v("vms", s.vms);
    v("storage_pools", s.storage_pools);
    v("cluster_maintenance_mode", s.cluster_maintenance_mode);
  }
  bool operator==(const ClusterState&) const = default;
};

struct NodeScore {
  std::string host_id;
  std::string host_ip;
  int64_t timestamp = 0;
  std::string power_state;
  bool maintenance_mode = false;
  int64_t active_vms_count = 0;
  bool has_snapshots = false;
  HostResource resources;
  double score = 0;

  static void fields(auto& s, auto& v) {
    v("host_id", s.host_id);
    v("host_ip", s.host_ip);
    v("timestamp", s.timestamp);
    v("power_state", s.power_state);
    v("maintenance_mode", s.maintenance_mode);
    v("active_vms_count", s.active_vms_count);
    v("has_snapshots", s.has_snapshots);
    v("resources", s.resources);
    v("score", s.score);
  }
};

struct VMStatus {
  std::string uuid;
  std::string name;
  int32_t state = 0;
  bool has_snapshots = false;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("name", s.name);
    v("state", s.state);
    v("has_snapshots", s.has_snapshots);
  }
  bool operator==(const VMStatus&) const = default;
};

struct HeartbeatPayload {
  std::string host_id;
  std::string host_ip;
  int64_t timestamp = 0;
  std::string power_state;
  HostResource resources;
  std::vector<VMStatus> vms;  // written as null when empty

  static void fields(auto& s, auto& v) {
    v("host_id", s.host_id);
    v("host_ip", s.host_ip);
    v("timestamp", s.timestamp);
    v("power_state", s.power_state);
    v("resources", s.resources);
    v("vms", s.vms);
  }
};

// The source host's report of a failed live migration.
struct MigrationFailureReport {
  std::string uuid;
  std::string name;
  std::string reason;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("name", s.name);
    v("reason", s.reason);
  }
};

// The source host's report of a completed live migration.
struct MigrationSuccessReport {
  std::string uuid;
  std::string name;
  std::string target_host_id;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("name", s.name);
    v("target_host_id", s.target_host_id);
  }
};

// Lower-case 8-4-4-4-12 text of a 16-byte UUID.
std::string formatUuid(const unsigned char bytes[16]);

}  // namespace tarvo

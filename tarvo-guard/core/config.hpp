#pragma once
// The daemon's configuration, /etc/tarvo/guard.json.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::guard {

struct GuardConfig {
  std::string management_ip;
  int64_t worker_loop_interval_seconds = 0;
  int64_t monitor_loop_interval_seconds = 0;
  int64_t heartbeat_dead_threshold_seconds = 0;
  int64_t migration_command_timeout_seconds = 0;
  int64_t stuck_migration_timeout_seconds = 0;
  int64_t dependency_wait_timeout_seconds = 0;
  int64_t auto_balance_cooldown_seconds = 0;
  int64_t migration_failure_threshold = 0;
  int64_t migration_blacklist_cooldown_seconds = 0;
  double green_mode_max_target_ram_percent = 0;
  int64_t green_mode_consolidation_threshold = 0;
  std::optional<bool> log_to_file;
  std::string log_file_path;
  std::optional<bool> boot_agent_use_tls;
  std::string boot_agent_ca_file;
  std::string boot_agent_auth_token_file;
  std::string boot_agent_client_cert_file;
  std::string boot_agent_client_key_file;
  std::optional<bool> api_require_tls;
  std::string api_tls_cert_file;
  std::string api_tls_key_file;
  std::string api_tls_client_ca_file;
  std::optional<bool> api_require_auth;
  std::string api_auth_token_file;
  // What hosts accept in a created VM's definition: the domain type, the machine type,
  // and the CPU mode (an empty text gives a <cpu> element with no mode).
  std::string vm_domain_type;
  std::string vm_machine_type;
  std::optional<std::string> vm_cpu_mode;
  // The decision journal's files together stay within this many bytes.
  int64_t journal_max_bytes = 0;
  // What a host cut off from the cluster does with its VMs: "none" or "poweroff", after
  // isolation_seconds without a delivered heartbeat, when neither another host's agent
  // nor isolation_address (default: the default gateway) answers.
  std::string isolation_response;
  int64_t isolation_seconds = 0;
  std::string isolation_address;

  static void fields(auto& s, auto& v) {
    v("management_ip", s.management_ip);
    v("worker_loop_interval_seconds", s.worker_loop_interval_seconds);
    v("monitor_loop_interval_seconds", s.monitor_loop_interval_seconds);
    v("heartbeat_dead_threshold_seconds", s.heartbeat_dead_threshold_seconds);
    v("migration_command_timeout_seconds", s.migration_command_timeout_seconds);
    v("stuck_migration_timeout_seconds", s.stuck_migration_timeout_seconds);
    v("dependency_wait_timeout_seconds", s.dependency_wait_timeout_seconds);
    v("auto_balance_cooldown_seconds", s.auto_balance_cooldown_seconds);
    v("migration_failure_threshold", s.migration_failure_threshold);
    v("migration_blacklist_cooldown_seconds", s.migration_blacklist_cooldown_seconds);
    v("green_mode_max_target_ram_percent", s.green_mode_max_target_ram_percent);
    v("green_mode_consolidation_threshold", s.green_mode_consolidation_threshold);
    v("log_to_file", s.log_to_file);
    v("log_file_path", s.log_file_path);
    v("boot_agent_use_tls", s.boot_agent_use_tls);
    v("boot_agent_ca_file", s.boot_agent_ca_file);
    v("boot_agent_auth_token_file", s.boot_agent_auth_token_file);
    v("boot_agent_client_cert_file", s.boot_agent_client_cert_file);
    v("boot_agent_client_key_file", s.boot_agent_client_key_file);
    v("api_require_tls", s.api_require_tls);
    v("api_tls_cert_file", s.api_tls_cert_file);
    v("api_tls_key_file", s.api_tls_key_file);
    v("api_tls_client_ca_file", s.api_tls_client_ca_file);
    v("api_require_auth", s.api_require_auth);
    v("api_auth_token_file", s.api_auth_token_file);
    v("vm_domain_type", s.vm_domain_type);
    v("vm_machine_type", s.vm_machine_type);
    v("vm_cpu_mode", s.vm_cpu_mode);
    v("journal_max_bytes", s.journal_max_bytes);
    v("isolation_response", s.isolation_response);
    v("isolation_seconds", s.isolation_seconds);
    v("isolation_address", s.isolation_address);
  }

  // Accessors for the nullable booleans once defaults are applied.
  bool logToFile() const { return log_to_file.value_or(true); }
  bool bootAgentUseTls() const { return boot_agent_use_tls.value_or(true); }
  bool apiRequireTls() const { return api_require_tls.value_or(true); }
  bool apiRequireAuth() const { return api_require_auth.value_or(true); }
  bool isolationPowerOff() const { return isolation_response == "poweroff"; }
};

// Beyond isolation_seconds, what a cut-off host may take before its VMs are off: the
// cycle's CPU sample (1 s), a heartbeat that times out (5 s), the reachability probes
// (5 s) and the power-off itself.
inline constexpr int64_t kIsolationMarginSeconds = 15;

// Why these settings cannot be run, or "" when they can. With "poweroff", a silent host's
// VMs must be off before the master fails them over, so the dead threshold has to exceed
// isolation_seconds + worker_loop_interval_seconds + kIsolationMarginSeconds.
std::string isolationConfigProblem(const GuardConfig& cfg);

// The default route's gateway in the text of /proc/net/route, or "" when there is none.
std::string defaultGatewayFromRoutes(const std::string& procNetRoute);

// Fills every default in place: integers below 1, a ceiling not above 0, empty texts
// that have a default, and absent nullable booleans (which become true).
void applyConfigDefaults(GuardConfig& cfg);

// Reads, parses and completes the configuration at path, starts file logging and logs
// the summary line. Any failure is fatal.
GuardConfig loadLocalConfig(const std::string& path);

// Adds the log file as a second destination when enabled; problems are warnings only.
void setupFileLogging(const GuardConfig& cfg);

}  // namespace tarvo::guard

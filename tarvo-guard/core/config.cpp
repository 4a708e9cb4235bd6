#include "tarvo-guard/core/config.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"

namespace tarvo::guard {

namespace {

void defaultInt(int64_t& v, int64_t def) {
  if (v < 1) v = def;
}

void defaultText(std::string& v, const char* def) {
  if (v.empty()) v = def;
}

void defaultTrue(std::optional<bool>& v) {
  if (!v.has_value()) v = true;
}

std::string directoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

void applyConfigDefaults(GuardConfig& c) {
  defaultInt(c.worker_loop_interval_seconds, 5);
  defaultInt(c.monitor_loop_interval_seconds, 10);
  defaultInt(c.heartbeat_dead_threshold_seconds, 45);
  defaultInt(c.migration_command_timeout_seconds, 600);
  defaultInt(c.stuck_migration_timeout_seconds, 900);
  defaultInt(c.dependency_wait_timeout_seconds, 600);
  defaultInt(c.auto_balance_cooldown_seconds, 300);
  defaultInt(c.migration_failure_threshold, 3);
  defaultInt(c.migration_blacklist_cooldown_seconds, 3600);
  if (!(c.green_mode_max_target_ram_percent > 0)) c.green_mode_max_target_ram_percent = 85.0;
  defaultInt(c.green_mode_consolidation_threshold, 2);
  defaultTrue(c.log_to_file);
  defaultText(c.log_file_path, "/var/log/tarvo-hv/tarvo-guard.log");
  defaultTrue(c.boot_agent_use_tls);
  defaultText(c.boot_agent_ca_file, "/etc/tarvo/pki/ca.crt");
  defaultText(c.boot_agent_auth_token_file, "/etc/tarvo/boot.token");
  defaultTrue(c.api_require_tls);
  defaultText(c.api_tls_cert_file, "/etc/tarvo/pki/boot.crt");
  defaultText(c.api_tls_key_file, "/etc/tarvo/pki/boot.key");
  defaultTrue(c.api_require_auth);
  defaultText(c.api_auth_token_file, "/etc/tarvo/guard-api.token");
  defaultText(c.vm_domain_type, "kvm");
  defaultText(c.vm_machine_type, "pc-q35-8.0");
  if (!c.vm_cpu_mode.has_value()) c.vm_cpu_mode = "host-passthrough";
  defaultInt(c.journal_max_bytes, 4 * 1024 * 1024);
  defaultText(c.isolation_response, "none");
  defaultInt(c.isolation_seconds, 20);
}

std::string isolationConfigProblem(const GuardConfig& c) {
  if (c.isolation_response == "none") return {};
  if (c.isolation_response != "poweroff")
    return fmt::format("isolation_response {} is not one of \"none\", \"poweroff\"",
                       tarvo::quoted(c.isolation_response));
  const int64_t needed = c.isolation_seconds + c.worker_loop_interval_seconds + kIsolationMarginSeconds;
  if (c.heartbeat_dead_threshold_seconds > needed) return {};
  return fmt::format(
      "isolation_response \"poweroff\" needs heartbeat_dead_threshold_seconds ({}) above isolation_seconds "
      "({}) + worker_loop_interval_seconds ({}) + {} s margin = {} s: the master would start a silent host's "
      "VMs elsewhere before that host has powered them off",
      c.heartbeat_dead_threshold_seconds, c.isolation_seconds, c.worker_loop_interval_seconds,
      kIsolationMarginSeconds, needed);
}

std::string defaultGatewayFromRoutes(const std::string& text) {
  // Iface Destination Gateway Flags ...: addresses in hex, in the kernel's byte order.
  constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags;
    if (!(fields >> iface >> dest >> gw >> flags)) continue;
    unsigned long d = 0, g = 0, f = 0;
    try {
      d = std::stoul(dest, nullptr, 16);
      g = std::stoul(gw, nullptr, 16);
      f = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (d != 0 || (f & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway) || g == 0) continue;
    struct in_addr a {};
    a.s_addr = static_cast<in_addr_t>(g);  // already in network order as the kernel wrote it
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf)) return buf;
  }
  return {};
}

GuardConfig loadLocalConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text)
    fatalf(
        "[FATAL] Unable to read {}. Create it with at least: {{\"management_ip\": \"YOUR_IP\"}} "
        "(see guard.json.example for all tunable parameters) - Error: {}",
        path, text.error());

  GuardConfig cfg;
  json::ParseResult parsed = json::fromJson(*text, cfg);
  if (!parsed.ok()) fatalf("[FATAL] JSON parsing error in {}: {}", path, parsed.error);

  applyConfigDefaults(cfg);
  setupFileLogging(cfg);

  logf(
      "[INIT] Config loaded from {}: worker_loop={}s monitor_loop={}s heartbeat_dead_threshold={}s "
      "migration_cmd_timeout={}s stuck_migration_timeout={}s auto_balance_cooldown={}s "
      "green_ram_ceiling={}% green_consolidation_threshold={} log_to_file={} log_file_path={}",
      path, cfg.worker_loop_interval_seconds, cfg.monitor_loop_interval_seconds,
      cfg.heartbeat_dead_threshold_seconds, cfg.migration_command_timeout_seconds,
      cfg.stuck_migration_timeout_seconds, cfg.auto_balance_cooldown_seconds,
      oneDecimal(cfg.green_mode_max_target_ram_percent), cfg.green_mode_consolidation_threshold,
      boolText(cfg.logToFile()), cfg.log_file_path);

  if (std::string problem = isolationConfigProblem(cfg); !problem.empty())
    fatalf("[FATAL] Invalid isolation settings in {}: {}", path, problem);
  if (cfg.isolationPowerOff()) {
    if (cfg.isolation_address.empty()) {
      if (auto routes = readFile("/proc/net/route")) cfg.isolation_address = defaultGatewayFromRoutes(*routes);
    }
    logf("[INIT] Isolation response: VMs powered off after {}s without a delivered heartbeat while no other "
         "node's agent answers nor the isolation address {}.",
         cfg.isolation_seconds, cfg.isolation_address.empty() ? "(none: no default gateway)" : cfg.isolation_address);
  }
  return cfg;
}

void setupFileLogging(const GuardConfig& cfg) {
  if (!cfg.logToFile()) {
    logLine(
        "[INIT] File logging disabled by configuration (log_to_file=false). Logging to "
        "stdout/journald only.");
    return;
  }
  const std::string dir = directoryOf(cfg.log_file_path);
  if (auto made = makeDirs(dir, 0755); !made) {
    logf("[INIT-WARNING] Unable to create log directory {}: {}. Continuing with stdout/journald only.",
         dir, made.error());
    return;
  }
  auto logFile = openLogFile(cfg.log_file_path, 0644);
  if (!logFile) {
    logf("[INIT-WARNING] Unable to open log file {}: {}. Continuing with stdout/journald only.", cfg.log_file_path,
         logFile.error());
    return;
  }
  // Kept open for the life of the process; rotation belongs to logrotate.
  Logger::instance().setFileDescriptor(logFile->release());
  logf("[INIT] Also writing logs to {} (rotation not handled internally: configure logrotate).",
       cfg.log_file_path);
}

}  // namespace tarvo::guard

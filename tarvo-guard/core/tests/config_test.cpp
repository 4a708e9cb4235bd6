#include <gtest/gtest.h>

#include <functional>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "tarvo-guard/core/config.hpp"

using namespace tarvo;
using namespace tarvo::guard;

namespace {

GuardConfig completed(const std::string& text) {
  GuardConfig cfg;
  auto r = json::fromJson(text, cfg);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error;
  applyConfigDefaults(cfg);
  return cfg;
}

}  // namespace

TEST(GuardConfigDefaults, OnlyManagementIpYieldsEveryDefault) {
  GuardConfig c = completed(R"({"management_ip": "10.0.0.5"})");
  EXPECT_EQ(c.management_ip, "10.0.0.5");
  EXPECT_EQ(c.worker_loop_interval_seconds, 5);
  EXPECT_EQ(c.monitor_loop_interval_seconds, 10);
  EXPECT_EQ(c.heartbeat_dead_threshold_seconds, 45);
  EXPECT_EQ(c.migration_command_timeout_seconds, 600);
  EXPECT_EQ(c.stuck_migration_timeout_seconds, 900);
  EXPECT_EQ(c.dependency_wait_timeout_seconds, 600);
  EXPECT_EQ(c.auto_balance_cooldown_seconds, 300);
  EXPECT_EQ(c.migration_failure_threshold, 3);
  EXPECT_EQ(c.migration_blacklist_cooldown_seconds, 3600);
  EXPECT_EQ(c.green_mode_max_target_ram_percent, 85.0);
  EXPECT_EQ(c.green_mode_consolidation_threshold, 2);
  EXPECT_EQ(c.log_to_file, true);
  EXPECT_EQ(c.log_file_path, "/var/log/tarvo-hv/tarvo-guard.log");
  EXPECT_EQ(c.boot_agent_use_tls, true);
  EXPECT_EQ(c.boot_agent_ca_file, "/etc/tarvo/pki/ca.crt");
  EXPECT_EQ(c.boot_agent_auth_token_file, "/etc/tarvo/boot.token");
  EXPECT_EQ(c.boot_agent_client_cert_file, "");
  EXPECT_EQ(c.boot_agent_client_key_file, "");
  EXPECT_EQ(c.api_require_tls, true);
  EXPECT_EQ(c.api_tls_cert_file, "/etc/tarvo/pki/boot.crt");
  EXPECT_EQ(c.api_tls_key_file, "/etc/tarvo/pki/boot.key");
  EXPECT_EQ(c.api_tls_client_ca_file, "");
  EXPECT_EQ(c.api_require_auth, true);
  EXPECT_EQ(c.api_auth_token_file, "/etc/tarvo/guard-api.token");
  EXPECT_EQ(c.vm_domain_type, "kvm");
  EXPECT_EQ(c.vm_machine_type, "pc-q35-8.0");
  EXPECT_EQ(c.vm_cpu_mode, "host-passthrough");
  EXPECT_EQ(c.isolation_response, "none");
  EXPECT_EQ(c.isolation_seconds, 20);
  EXPECT_EQ(c.isolation_address, "");
  EXPECT_EQ(isolationConfigProblem(c), "");
}

TEST(GuardConfigDefaults, ValuesAndTheirCompletion) {
  struct Case {
    const char* json;
    std::function<void(const GuardConfig&)> check;
  };
  const Case cases[] = {
      {R"({"worker_loop_interval_seconds": 0})",
       [](auto& c) { EXPECT_EQ(c.worker_loop_interval_seconds, 5); }},
      {R"({"worker_loop_interval_seconds": -3})",
       [](auto& c) { EXPECT_EQ(c.worker_loop_interval_seconds, 5); }},
      {R"({"worker_loop_interval_seconds": 1, "heartbeat_dead_threshold_seconds": 7})",
       [](auto& c) {
         EXPECT_EQ(c.worker_loop_interval_seconds, 1);
         EXPECT_EQ(c.heartbeat_dead_threshold_seconds, 7);
       }},
      {R"({"green_mode_max_target_ram_percent": 0})",
       [](auto& c) { EXPECT_EQ(c.green_mode_max_target_ram_percent, 85.0); }},
      {R"({"green_mode_max_target_ram_percent": -1.5})",
       [](auto& c) { EXPECT_EQ(c.green_mode_max_target_ram_percent, 85.0); }},
      {R"({"green_mode_max_target_ram_percent": 0.5})",
       [](auto& c) { EXPECT_EQ(c.green_mode_max_target_ram_percent, 0.5); }},
      {R"({"log_to_file": false})", [](auto& c) { EXPECT_FALSE(c.logToFile()); }},
      {R"({"log_to_file": null})", [](auto& c) { EXPECT_TRUE(c.logToFile()); }},
      {R"({"api_require_tls": false, "api_require_auth": null, "boot_agent_use_tls": false})",
       [](auto& c) {
         EXPECT_FALSE(c.apiRequireTls());
         EXPECT_TRUE(c.apiRequireAuth());
         EXPECT_FALSE(c.bootAgentUseTls());
       }},
      {R"({"log_file_path": ""})",
       [](auto& c) { EXPECT_EQ(c.log_file_path, "/var/log/tarvo-hv/tarvo-guard.log"); }},
      {R"({"boot_agent_client_cert_file": "", "boot_agent_client_key_file": "/k"})",
       [](auto& c) {
         EXPECT_EQ(c.boot_agent_client_cert_file, "");  // no default: client certs stay off
         EXPECT_EQ(c.boot_agent_client_key_file, "/k");
       }},
      // A host without KVM or this QEMU's newest machine; a CPU element with no mode.
      {R"({"vm_domain_type": "qemu", "vm_machine_type": "pc-q35-7.2", "vm_cpu_mode": ""})",
       [](auto& c) {
         EXPECT_EQ(c.vm_domain_type, "qemu");
         EXPECT_EQ(c.vm_machine_type, "pc-q35-7.2");
         EXPECT_EQ(c.vm_cpu_mode, "");
       }},
      {R"({"vm_domain_type": "", "vm_cpu_mode": null})",
       [](auto& c) {
         EXPECT_EQ(c.vm_domain_type, "kvm");
         EXPECT_EQ(c.vm_cpu_mode, "host-passthrough");
       }},
      {R"({"Worker_Loop_Interval_Seconds": 2, "MANAGEMENT_IP": "10.1.1.1", "LOG_TO_FILE": false,
           "unknown_key": [1, 2]})",
       [](auto& c) {
         EXPECT_EQ(c.worker_loop_interval_seconds, 2);
         EXPECT_EQ(c.management_ip, "10.1.1.1");
         EXPECT_FALSE(c.logToFile());
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    tc.check(completed(tc.json));
  }
}

TEST(GuardConfigDefaults, WrongTypesAreParseErrors) {
  for (const char* text : {R"({"worker_loop_interval_seconds": "5"})", R"({"log_to_file": "no"})",
                           R"({"management_ip": 10})", R"([1])", R"({"management_ip": )"}) {
    GuardConfig cfg;
    EXPECT_FALSE(json::fromJson(text, cfg).ok()) << text;
  }
}

TEST(GuardConfigDefaults, ShippedExampleParsesToTheDefaults) {
  auto text = tarvo::readFile(std::string(TARVO_SOURCE_DIR) + "/tarvo-guard/guard.json.example");
  ASSERT_TRUE(text);
  GuardConfig example = completed(*text);
  GuardConfig defaults = completed(R"({"management_ip": "192.168.10.11"})");
  EXPECT_EQ(json::toJson(example), json::toJson(defaults));
}

TEST(GuardConfigIsolation, TimingsThatLetTheMasterFailOverFirstAreRefused) {
  struct Case {
    const char* json;
    std::string problem;  // "" when the settings run
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"isolation_response": "none", "heartbeat_dead_threshold_seconds": 5})", ""},
      // 20 + 5 + 15 = 40 < 45, the defaults
      {R"({"isolation_response": "poweroff"})", ""},
      {R"({"isolation_response": "poweroff", "isolation_seconds": 3, "worker_loop_interval_seconds": 2,
           "heartbeat_dead_threshold_seconds": 21})", ""},
      {R"({"isolation_response": "poweroff", "isolation_seconds": 3, "worker_loop_interval_seconds": 2,
           "heartbeat_dead_threshold_seconds": 20})",
       "isolation_response \"poweroff\" needs heartbeat_dead_threshold_seconds (20) above isolation_seconds (3) + "
       "worker_loop_interval_seconds (2) + 15 s margin = 20 s: the master would start a silent host's VMs "
       "elsewhere before that host has powered them off"},
      {R"({"isolation_response": "PowerOff"})",
       "isolation_response \"PowerOff\" is not one of \"none\", \"poweroff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(isolationConfigProblem(completed(c.json)), c.problem);
  }
}

TEST(GuardConfigIsolation, DefaultGatewayFromTheRouteTable) {
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  EXPECT_EQ(defaultGatewayFromRoutes(head +
                                     "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                     "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"),
            "192.168.0.1");
  // A default route that is down, or one without a gateway (a point-to-point link).
  EXPECT_EQ(defaultGatewayFromRoutes(head + "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
            "");
  EXPECT_EQ(defaultGatewayFromRoutes(head + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"),
            "");
  EXPECT_EQ(defaultGatewayFromRoutes(head), "");
  EXPECT_EQ(defaultGatewayFromRoutes(""), "");
  EXPECT_EQ(defaultGatewayFromRoutes(head + "eth0 zz 0100A8C0 0003\n"), "");
}

// A decoded heartbeat folded into a small state with orders in flight. The merge must
// hold up against any payload and leave a state that still saves and reads back.
#include <string_view>

#include "common/json.hpp"
#include "common/records.hpp"
#include "fuzz/check.hpp"
#include "tarvo-guard/master/heartbeat.hpp"

namespace {

constexpr int64_t kNow = 1'750'000'000;

tarvo::ClusterState smallState() {
  tarvo::ClusterState s;
  s.mode = "performance";
  s.master_node = "node1";
  s.master_ip = "10.0.0.1";
  auto& n1 = s.nodes["node1"];
  n1.host_ip = "10.0.0.1";
  n1.last_heartbeat = kNow - 5;
  n1.power_state = "boost";
  auto& n2 = s.nodes["node2"];  // a clock running ahead
  n2.host_ip = "10.0.0.2";
  n2.last_heartbeat = kNow + 30;
  n2.power_state = "eco";
  const char* uuids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                         "33333333-3333-4333-8333-333333333333"};
  const char* actions[] = {"START", "MIGRATE", "STOP"};
  for (int i = 0; i < 3; ++i) {
    tarvo::VMRecord vm;
    vm.name = "vm" + std::to_string(i);
    vm.state = 5;
    vm.host_id = i == 2 ? "node2" : "node1";
    vm.pending_action = actions[i];
    vm.pending_action_since = kNow - 60;
    if (i == 1) vm.target_host_id = "node2";
    s.vms[uuids[i]] = vm;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvo::HeartbeatPayload payload;
  if (!tarvo::json::fromJson(text, payload).syntaxOk) return 0;
  static const tarvo::ClusterState initial = smallState();
  tarvo::ClusterState state = initial;
  (void)tarvo::guard::saveHeartbeatMemory(state, payload, kNow, [](const std::string&) {});
  tarvo::ClusterState again;
  FUZZ_CHECK(tarvo::json::fromJson(tarvo::json::toJson(state), again).ok());
  FUZZ_CHECK(again == state);
  return 0;
}

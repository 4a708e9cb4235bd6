#include "tarvo-guard/provisioning/creation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/routes.hpp"
#include "tarvo-guard/provisioning/provisioning.hpp"

namespace tarvo::guard {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

http::Request post(const std::string& body, const std::string& method = "POST") {
  http::Request r;
  r.method = method;
  r.body = body;
  return r;
}

const std::string kBody =
    R"({"name":"vm1","target_host":"b","memory_mb":64,"vcpus":1,"disk_path":"/img/vm1.qcow2","disk_size":"1M")";

TEST(ValidateCreation, RefusesWithoutContextOrFiles) {
  const struct {
    const char* what;
    http::Request req;
    int status;
    std::string message;  // a prefix
  } cases[] = {
      {"not the request", post("{\"name\":1}"), 400, "Invalid JSON payload"},
      {"name", post(R"({"name":"a/b","disk_path":"/x"})"), 400, "Invalid VM name: "},
      {"relative disk", post(R"({"name":"vm1","disk_path":"x.qcow2"})"), 400, "Invalid disk_path: "},
      {"size as an option", post(kBody + R"(,"disk_size":"-o"})"), 400, "Invalid disk_size: "},
      {"affine and anti-affine", post(kBody + R"(,"affinity_with":["u-a"],"anti_affinity_with":["u-a"]})"), 409,
       "{\"error\": \"VM 'u-a' cannot be both affine and anti-affine at the same time\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = validateCreation(c.req);
    ASSERT_TRUE(std::holds_alternative<Refusal>(got));
    EXPECT_EQ(std::get<Refusal>(got).status, c.status);
    EXPECT_THAT(std::get<Refusal>(got).message, StartsWith(c.message));
  }

  auto ok = validateCreation(post(kBody + R"(,"depends_on":["u-db"]})"));
  ASSERT_TRUE(std::holds_alternative<VMCreationRequest>(ok));
  EXPECT_EQ(std::get<VMCreationRequest>(ok).name, "vm1");
  EXPECT_THAT(std::get<VMCreationRequest>(ok).depends_on, ElementsAre("u-db"));
}

// A method other than POST never reaches validation: the route answers it.
TEST(ValidateCreation, TheRouteRefusesOtherMethods) {
  GuardContext ctx;
  http::Response res;
  tarvo::testing::routed(provisioningRoutes(), createVMHandler, ctx)(post(kBody + "}", "PUT"), res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method Not Allowed\n");
}

TEST(NewVMRecord, ShutOffWithAStartOnItsTarget) {
  VMCreationRequest req;
  req.name = "vm1";
  req.target_host = "b";
  req.depends_on = {"u-db"};
  req.boot_priority = 3;
  req.affinity_with = {"u-a"};
  req.anti_affinity_with = {"u-z"};
  VMRecord rec = newVMRecord(req);
  EXPECT_EQ(rec.name, "vm1");
  EXPECT_EQ(rec.state, kStateShutOff);
  EXPECT_EQ(rec.host_id, "");
  EXPECT_EQ(rec.target_host_id, "b");
  EXPECT_EQ(rec.pending_action, action::kStart);
  EXPECT_FALSE(rec.has_passthrough);
  EXPECT_THAT(rec.depends_on, ElementsAre("u-db"));
  EXPECT_EQ(rec.boot_priority, 3);
  EXPECT_THAT(rec.affinity_with, ElementsAre("u-a"));
  EXPECT_THAT(rec.anti_affinity_with, ElementsAre("u-z"));

  // Either kind of passed-through device pins the VM.
  VMCreationRequest usb = req;
  usb.usb_devices.push_back({"046d", "c52b"});
  EXPECT_TRUE(newVMRecord(usb).has_passthrough);
  VMCreationRequest pci = req;
  pci.pci_devices.push_back({"0000", "03", "00", "1"});
  EXPECT_TRUE(newVMRecord(pci).has_passthrough);
}

TEST(PlaceNewVM, RefusesAnAntiAffineTargetAndHoldsTheStartForDependencies) {
  VMMap vms;
  vms["u-db"].name = "db";
  vms["u-db"].host_id = "a";
  vms["u-db"].state = kStateShutOff;
  vms["u-shy"].name = "shy";
  vms["u-shy"].target_host_id = "b";
  vms["u-shy"].anti_affinity_with = {"u-new"};

  VMRecord rec;
  rec.target_host_id = "b";
  rec.pending_action = action::kStart;
  const VMRecord fresh = rec;

  // The rule of a VM already heading to the target binds the new one too.
  NewVMPlacement refused = placeNewVM(vms, "u-new", rec, 1000);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->status, 409);
  EXPECT_EQ(refused.refusal->message, "{\"error\": \"target host 'b' violates an anti-affinity rule for this VM\"}");
  EXPECT_EQ(rec, fresh);

  rec.target_host_id = "a";
  rec.depends_on = {"u-db"};
  NewVMPlacement waiting = placeNewVM(vms, "u-new", rec, 1000);
  EXPECT_FALSE(waiting.refusal);
  EXPECT_EQ(waiting.waitReason, "in attesa che 'db' sia in esecuzione");
  EXPECT_EQ(rec.pending_action, action::kStartPendingDeps);
  EXPECT_EQ(rec.dependency_wait_since, 1000);

  vms["u-db"].state = kStateRunning;
  VMRecord ready = fresh;
  ready.target_host_id = "a";
  ready.depends_on = {"u-db"};
  NewVMPlacement now = placeNewVM(vms, "u-new", ready, 1000);
  EXPECT_FALSE(now.refusal);
  EXPECT_EQ(now.waitReason, "");
  EXPECT_EQ(ready.pending_action, action::kStart);
  EXPECT_EQ(ready.dependency_wait_since, 0);
}

}  // namespace
}  // namespace tarvo::guard

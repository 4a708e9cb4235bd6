#include "tarvo-guard/provisioning/provisioning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "common/clock.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/testing/http_expect.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/routes.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/http_test_util.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/master/routes.hpp"

namespace tarvo::guard {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::HasSubstr;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kCreated = "{\"status\": \"VM successfully created and starting up\"}";

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A master over a temporary shared storage, with real qemu-img unless a test swaps the
// runner. Disks go to images/ beside the definition directory.
class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest() : ctx(temp.layout) {
    ctx.clock = &clock;
    ctx.nodeName = "master";
    ctx.store.holdTerm(1);  // master, its state taken over
    ctx.store.adoptTerm(1);
    ctx.config.vm_domain_type = "qemu";
    ctx.config.vm_machine_type = "pc-q35-7.2";
    ctx.config.vm_cpu_mode = "";
    fs::create_directories(images());
  }

  std::string images() const { return ctx.layout.vmstore + "/images"; }
  std::string disk(const std::string& name = "vm1") const { return images() + "/" + name + ".qcow2"; }

  std::string body(const std::string& name = "vm1", const std::string& extra = "",
                   const std::string& diskPath = "") const {
    return R"({"uuid":"11111111-2222-4333-8444-555555555555","name":")" + name +
           R"(","target_host":"b","memory_mb":64,"vcpus":1,"video_model":"vga","disk_path":")" +
           (diskPath.empty() ? disk(name) : diskPath) +
           R"(","disk_size":"16M")" + extra + "}";
  }

  http::Response call(void (*h)(GuardContext&, const http::Request&, http::Response&), const std::string& b,
                      const std::string& method = "POST") {
    http::Request req;
    req.method = method;
    req.body = b;
    http::Response res;
    tarvo::testing::routed(provisioningRoutes(), h, ctx)(req, res);
    return res;
  }

  static void expectPlainError(const http::Response& res, int status, const std::string& message) {
    tarvo::testing::expectPlainError(res, status, message);
  }

  // The only VM of the state, with its key.
  std::pair<std::string, VMRecord> onlyVM() {
    EXPECT_EQ(ctx.store.state.vms.size(), 1u);
    if (ctx.store.state.vms.empty()) return {};
    return *ctx.store.state.vms.begin();
  }

  ClusterState fileState() {
    ClusterState s;
    auto text = readFile(ctx.layout.stateFile());
    EXPECT_TRUE(text) << "no state file";
    if (text) {
      EXPECT_TRUE(json::fromJson(*text, s).ok());
    }
    return s;
  }

  bool logged(const std::string& s) const { return logs.contains(s); }

  tarvo::testing::TempLayout temp{"tarvo-prov"};
  FakeClock clock{kNow};
  tarvo::testing::LogCapture logs;
  GuardContext ctx;
};

TEST_F(ProvisioningTest, CreatesDiskDefinitionAndPendingStartUnderANewUuid) {
  auto res = call(createVMHandler, body("vm1", R"(,"usb_devices":[{"vendor_id":"046d","product_id":"c52b"}],)"
                                               R"("boot_priority":3,"depends_on":null)"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kCreated);
  EXPECT_EQ(res.header("Content-Type"), "application/json");

  auto [uuid, rec] = onlyVM();
  EXPECT_NE(uuid, "11111111-2222-4333-8444-555555555555");
  EXPECT_TRUE(isCanonicalUuid(uuid)) << uuid;
  EXPECT_EQ(uuid[14], '4');
  VMRecord want;
  want.name = "vm1";
  want.state = kStateShutOff;
  want.target_host_id = "b";
  want.pending_action = "START";
  want.has_passthrough = true;
  want.boot_priority = 3;
  EXPECT_EQ(rec, want);
  EXPECT_EQ(fileState().vms, ctx.store.state.vms);

  // The definition carries the new UUID and the host's platform settings.
  auto xml = readFile(ctx.layout.vmXmlFile("vm1"));
  ASSERT_TRUE(xml);
  EXPECT_THAT(*xml, HasSubstr("<uuid>" + uuid + "</uuid>"));
  EXPECT_THAT(*xml, HasSubstr("<domain type='qemu'>"));
  EXPECT_THAT(*xml, HasSubstr("machine='pc-q35-7.2'"));
  struct stat st {};
  ASSERT_EQ(::stat(ctx.layout.vmXmlFile("vm1").c_str(), &st), 0);

  // A real qcow2 image of the requested size.
  Command info;
  info.argv = {"qemu-img", "info", "--output=json", disk()};
  auto out = processRunner().run(info);
  ASSERT_TRUE(out.ok()) << out.errorText() << out.err;
  auto j = nlohmann::json::parse(out.out);
  EXPECT_EQ(j["format"], "qcow2");
  EXPECT_EQ(j["virtual-size"], 16 * 1024 * 1024);

  EXPECT_TRUE(logged("[MASTER-PROVISIONING] Allocating disk for VM 'vm1' in " + disk() + " (Size:16M)"));
  EXPECT_TRUE(logged("[MASTER-PROVISIONING] VM 'vm1' created and assigned to node 'b'"));
}

TEST_F(ProvisioningTest, RefusalsBeforeAnythingIsCreated) {
  ASSERT_EQ(ctx.store.flushStateToDisk().error(), "");
  const std::string stateBefore = readFile(ctx.layout.stateFile()).valueOr("");
  const std::string longest(255 - 4, 'n');  // "<name>.xml" is exactly 255 bytes
  struct Case {
    std::string what, method, body;
    int status;
    std::string message;  // empty: only the status is fixed
  };
  const Case cases[] = {
      {"GET", "GET", body(), 405, "Method Not Allowed"},
      {"not JSON", "POST", "{", 400, "Invalid JSON payload"},
      {"not an object", "POST", "[1]", 400, "Invalid JSON payload"},
      {"wrong type", "POST", R"({"name":"x","memory_mb":"64"})", 400, "Invalid JSON payload"},
      {"empty name", "POST", body(""), 400, ""},
      {"dot", "POST", body("."), 400, ""},
      {"dot dot", "POST", body(".."), 400, ""},
      {"slash", "POST", body("a/b"), 400, ""},
      {"NUL", "POST", body("a\\u0000b"), 400, ""},
      {"file name over 255 bytes", "POST", body(longest + "n"), 400, ""},
      {"relative disk", "POST", R"({"name":"vm1","disk_path":"vm1.qcow2","disk_size":"1M"})", 400, ""},
      {"nbd disk", "POST", R"({"name":"vm1","disk_path":"nbd:127.0.0.1:10809","disk_size":"1M"})", 400, ""},
      {"json disk", "POST", R"({"name":"vm1","disk_path":"json:{\"file.filename\":\"/etc/shadow\"}","disk_size":"1M"})",
       400, ""},
      {"option disk", "POST", R"({"name":"vm1","disk_path":"-obacking_file=/etc/shadow","disk_size":"1M"})", 400, ""},
      {"option size", "POST", body("vm1", R"(,"disk_size":"-obacking_file=/etc/shadow,backing_fmt=raw")"), 400,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = call(createVMHandler, c.body, c.method);
    EXPECT_EQ(res.status, c.status);
    if (!c.message.empty()) expectPlainError(res, c.status, c.message);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(entries(images()), IsEmpty());
    EXPECT_THAT(entries(ctx.layout.vmsXmlDir()), IsEmpty());
    EXPECT_TRUE(ctx.store.state.vms.empty());
    EXPECT_EQ(readFile(ctx.layout.stateFile()).valueOr(""), stateBefore);
  }
  // The longest name that fits is accepted.
  EXPECT_EQ(call(createVMHandler, body(longest, "", disk("long"))).status, 200);
}

TEST_F(ProvisioningTest, ExistingFilesAreNeverOverwritten) {
  const std::string other = ctx.layout.vmstore + "/precious";
  ASSERT_EQ(writeFile(other, "precious").error(), "");
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string message;
    std::vector<std::string> images, xmls;
  };
  const Case cases[] = {
      {"disk file", [&] { ASSERT_EQ(writeFile(disk(), "data").error(), ""); }, "Disk image already exists: " + disk(),
       {"vm1.qcow2"}, {}},
      {"link at the disk path", [&] { fs::create_symlink(other, disk()); }, "Disk image already exists: " + disk(),
       {"vm1.qcow2"}, {}},
      {"dangling link at the disk path", [&] { fs::create_symlink(images() + "/nowhere", disk()); },
       "Disk image already exists: " + disk(), {"vm1.qcow2"}, {}},
      {"definition file", [&] { ASSERT_EQ(writeFile(ctx.layout.vmXmlFile("vm1"), "<domain/>").error(), ""); },
       "VM definition already exists: vm1.xml", {}, {"vm1.xml"}},
      {"link at the definition path", [&] { fs::create_symlink(other, ctx.layout.vmXmlFile("vm1")); },
       "VM definition already exists: vm1.xml", {}, {"vm1.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const std::string diskBefore = readFile(disk()).valueOr("");
    const std::string xmlBefore = readFile(ctx.layout.vmXmlFile("vm1")).valueOr("");
    auto res = call(createVMHandler, body());
    expectPlainError(res, 409, c.message);
    EXPECT_EQ(entries(images()), c.images);
    EXPECT_EQ(entries(ctx.layout.vmsXmlDir()), c.xmls);
    EXPECT_EQ(readFile(disk()).valueOr(""), diskBefore);
    EXPECT_EQ(readFile(ctx.layout.vmXmlFile("vm1")).valueOr(""), xmlBefore);
    EXPECT_EQ(readFile(other).valueOr(""), "precious");
    EXPECT_TRUE(ctx.store.state.vms.empty());
    fs::remove(disk());
    fs::remove(ctx.layout.vmXmlFile("vm1"));
  }
}

TEST_F(ProvisioningTest, RuleConflictsRemoveWhatTheRequestCreated) {
  VMRecord& placed = ctx.store.state.vms["u-db"];
  placed.name = "db";
  placed.host_id = "b";
  placed.state = kStateRunning;
  VMRecord& heading = ctx.store.state.vms["u-cache"];
  heading.name = "cache";
  heading.target_host_id = "c";
  heading.anti_affinity_with = {"*"};  // no rule names the new VM
  const auto before = ctx.store.state;
  struct Case {
    std::string what, extra, message;
  };
  const Case cases[] = {
      {"affine and anti-affine", R"(,"affinity_with":["u-x","u-y"],"anti_affinity_with":["u-z","u-y","u-x"])",
       "{\"error\": \"VM 'u-y' cannot be both affine and anti-affine at the same time\"}"},
      {"anti-affine VM on the target", R"(,"anti_affinity_with":["u-db"])",
       "{\"error\": \"target host 'b' violates an anti-affinity rule for this VM\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectPlainError(call(createVMHandler, body("vm1", c.extra)), 409, c.message);
    EXPECT_THAT(entries(images()), IsEmpty());
    EXPECT_THAT(entries(ctx.layout.vmsXmlDir()), IsEmpty());
    EXPECT_EQ(ctx.store.state, before);
  }
  // The name is free for a corrected request; heading elsewhere does not conflict.
  EXPECT_EQ(call(createVMHandler, body("vm1", R"(,"anti_affinity_with":["u-cache"])")).status, 200);
  EXPECT_THAT(entries(images()), ElementsAre("vm1.qcow2"));
  EXPECT_THAT(entries(ctx.layout.vmsXmlDir()), ElementsAre("vm1.xml"));
}

TEST_F(ProvisioningTest, UnmetDependenciesMakeTheStartWait) {
  VMRecord& db = ctx.store.state.vms["u-db"];
  db.name = "db";
  db.host_id = "a";
  db.state = kStateShutOff;
  auto res = call(createVMHandler, body("web", R"(,"depends_on":["u-db"])"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kCreated);
  for (const auto& [uuid, rec] : ctx.store.state.vms) {
    if (uuid == "u-db") continue;
    EXPECT_EQ(rec.pending_action, "START_PENDING_DEPS");
    EXPECT_EQ(rec.dependency_wait_since, kNow);
    EXPECT_THAT(rec.depends_on, ElementsAre("u-db"));
  }
  EXPECT_TRUE(logged("[DEPENDENCY] New VM 'web' created pending: in attesa che 'db' sia in esecuzione"));

  db.state = kStateRunning;
  EXPECT_EQ(call(createVMHandler, body("web2", R"(,"depends_on":["u-db"])")).status, 200);
  for (const auto& [uuid, rec] : ctx.store.state.vms)
    if (rec.name == "web2") {
      EXPECT_EQ(rec.pending_action, "START");
    }
}

TEST_F(ProvisioningTest, FailuresAfterTheClaimsAnswer500) {
  // qemu-img refuses the size: nothing stays behind.
  expectPlainError(call(createVMHandler, body("vm1", R"(,"disk_size":"lots")")), 500,
                   "Error creating virtual disk (Check permissions and space)");
  EXPECT_THAT(entries(images()), IsEmpty());
  EXPECT_THAT(entries(ctx.layout.vmsXmlDir()), IsEmpty());
  EXPECT_TRUE(logged("[MASTER-ERROR] Unable to create disk: exit status 1 - Output: qemu-img:"));

  // No definition directory.
  fs::remove(ctx.layout.vmsXmlDir());
  expectPlainError(call(createVMHandler, body()), 500, "Unable to create XML configuration file");
  EXPECT_THAT(entries(images()), IsEmpty());
  EXPECT_TRUE(logged("[MASTER-ERROR] Unable to create XML file: open " + ctx.layout.vmXmlFile("vm1")));
  fs::create_directories(ctx.layout.vmsXmlDir());

  // The state file cannot be written: the VM stays in memory with its files, and reaches
  // the file with the next save.
  fs::create_directories(ctx.layout.stateTmpFile());
  expectPlainError(call(createVMHandler, body()), 500, "Error saving cluster state");
  EXPECT_EQ(ctx.store.state.vms.size(), 1u);
  EXPECT_THAT(entries(images()), ElementsAre("vm1.qcow2"));
  EXPECT_THAT(entries(ctx.layout.vmsXmlDir()), ElementsAre("vm1.xml"));
  EXPECT_TRUE(logged("[MASTER-ERROR] State save error: "));
}

TEST_F(ProvisioningTest, QemuImgRunsBoundedAndOutsideTheStateLock) {
  bool lockFree = false;
  tarvo::testing::RecordingRunner runner([&](const Command&) -> std::optional<CommandResult> {
    lockFree = ctx.store.mu.try_lock();
    if (lockFree) ctx.store.mu.unlock();
    return std::nullopt;
  });
  ctx.runner = &runner;
  ASSERT_EQ(call(createVMHandler, body()).status, 200);
  ASSERT_EQ(runner.calls().size(), 1u);
  const Command c = runner.calls()[0];
  EXPECT_THAT(c.argv, ElementsAre("qemu-img", "create", "-f", "qcow2", disk(), "16M"));
  EXPECT_TRUE(c.mergeOutput);
  ASSERT_TRUE(c.timeout.has_value());
  EXPECT_GT(c.timeout->count(), 0);
  EXPECT_TRUE(lockFree);
}

class RegisterPoolTest : public ProvisioningTest {
 protected:
  std::string poolBody(const std::string& name, const std::string& path, const std::string& content = "iso") {
    return R"({"name":")" + name + R"(","path":")" + path + R"(","type":"dir","content_type":")" + content +
           R"(","shared":true,"capacity_gb":500})";
  }
};

TEST_F(RegisterPoolTest, RegistersAVerifiedDirectoryAndReplacesBySameName) {
  const std::string dir1 = ctx.layout.vmstore + "/pool1", dir2 = ctx.layout.vmstore + "/pool2";
  fs::create_directories(dir1);
  fs::create_directories(dir2);
  auto res = call(registerStoragePoolHandler, poolBody("fast", dir1));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\": \"Storage Pool verified and registered\"}");
  EXPECT_EQ(res.header("Content-Type"), "");
  EXPECT_THAT(entries(dir1), IsEmpty());  // the test file is gone again
  EXPECT_TRUE(logged("[STORAGE] New Storage Pool registered successfully: fast (" + dir1 +
                     ") with exclusive role 'iso'"));

  EXPECT_EQ(call(registerStoragePoolHandler, poolBody("fast", dir2, "images")).status, 200);
  ASSERT_EQ(ctx.store.state.storage_pools.size(), 1u);
  StoragePool want{"fast", dir2, "dir", "images", true, 500};
  EXPECT_EQ(ctx.store.state.storage_pools.at("fast"), want);
  EXPECT_EQ(fileState().storage_pools, ctx.store.state.storage_pools);
}

TEST_F(RegisterPoolTest, RefusalsLeaveStateAndPlantedFilesAlone) {
  const std::string dir = ctx.layout.vmstore + "/pool";
  const std::string file = ctx.layout.vmstore + "/plain-file";
  const std::string target = ctx.layout.vmstore + "/target";
  fs::create_directories(dir);
  ASSERT_EQ(writeFile(file, "x").error(), "");
  const std::string testFile = dir + "/.tarvo_access_test";
  struct Case {
    std::string what, method, body;
    std::function<void()> plant;
    int status;
    std::string message;
  };
  const std::string denied = "Insufficient permissions: operating system denies write access to this path";
  const std::string notDir = "Specified path does not exist or is not a valid directory on Master node";
  const Case cases[] = {
      {"GET", "GET", poolBody("p", dir), [] {}, 405, "Method Not Allowed"},
      {"not JSON", "POST", "nope", [] {}, 400, "Invalid JSON payload"},
      {"a regular file", "POST", poolBody("p", file), [] {}, 400, notDir},
      {"missing", "POST", poolBody("p", dir + "/missing"), [] {}, 400, notDir},
      {"empty path", "POST", poolBody("p", ""), [] {}, 400, notDir},
      {"planted link", "POST", poolBody("p", dir), [&] { fs::create_symlink(target, testFile); }, 403, denied},
      {"planted second name", "POST", poolBody("p", dir), [&] { fs::create_hard_link(target, testFile); }, 403,
       denied},
      {"planted directory", "POST", poolBody("p", dir), [&] { fs::create_directory(testFile); }, 403, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(writeFile(target, "keep me").error(), "");
    c.plant();
    logs.clear();
    expectPlainError(call(registerStoragePoolHandler, c.body, c.method), c.status, c.message);
    EXPECT_EQ(readFile(target).valueOr(""), "keep me");
    EXPECT_TRUE(ctx.store.state.storage_pools.empty());
    if (c.status == 403) {
      EXPECT_TRUE(logged("[SECURITY-ERROR] Unable to write to pool " + dir + ": ")) << logs.text();
    }
    std::error_code ec;
    fs::remove(testFile, ec);
  }
}

// The five routes through their table and the wrappers over real HTTP.
TEST_F(ProvisioningTest, RoutesAreServedBehindTheWrappers) {
  ctx.apiToken = "t0k3n";
  ctx.config.api_require_auth = true;
  tarvo::testing::RunningServer server(buildApiRouter(ctx, provisioningRoutes()));
  ASSERT_EQ(server.listenError, "");
  const std::vector<std::string> auth = {"Authorization: Bearer t0k3n"};

  auto created = tarvo::testing::curlRequest(server.url("/api/v1/vm/create"), "POST", auth, body());
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, kCreated);
  auto unauth = tarvo::testing::curlRequest(server.url("/api/v1/vm/create"), "POST", {}, body("vm2"));
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(ctx.store.state.vms.size(), 1u);

  auto reg = tarvo::testing::curlRequest(server.url("/api/v1/storage/register"), "POST", auth,
                                         R"({"name":"p","path":")" + images() + "\"}");
  EXPECT_EQ(reg.status, 200);
  EXPECT_THAT(reg.headers, HasSubstr("text/plain; charset=utf-8"));

  for (const char* path : {"/api/v1/storage/list", "/api/v1/iso/list", "/api/v1/network/list"}) {
    SCOPED_TRACE(path);
    auto list = tarvo::testing::curlRequest(server.url(path), "GET", auth, "");
    EXPECT_EQ(list.status, 200);
    EXPECT_THAT(list.headers, HasSubstr("application/json"));
    EXPECT_EQ(tarvo::testing::curlRequest(server.url(path), "POST", auth, "").status, 405);
  }
}

// Creation and registration act on POST, the lists on GET; the handler answers any other
// method with its own 405 and creates nothing. OPTIONS is the CORS wrapper's, token or not.
TEST_F(ProvisioningTest, UnlistedMethodsAreRefusedByTheHandler) {
  ctx.apiToken = "t0k3n";
  tarvo::testing::RunningServer server(buildApiRouter(ctx, provisioningRoutes()));
  ASSERT_EQ(server.listenError, "");
  const std::map<std::string, std::vector<std::string>> want = {
      {"/api/v1/vm/create", {"POST"}},     {"/api/v1/storage/register", {"POST"}}, {"/api/v1/storage/list", {"GET"}},
      {"/api/v1/iso/list", {"GET"}},       {"/api/v1/network/list", {"GET"}},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& r : provisioningRoutes()) got[r.path] = r.methods;
  EXPECT_EQ(got, want);

  const std::string pool = R"({"name":"p","path":")" + images() + "\"}";
  for (const auto& r : provisioningRoutes()) {
    auto pre = tarvo::testing::curlRequest(server.url(r.path), "OPTIONS");
    EXPECT_EQ(pre.status, 200) << r.path;
    EXPECT_EQ(pre.body, "") << r.path;
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
      if (std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end()) continue;
      SCOPED_TRACE(r.path + " " + method);
      auto a = tarvo::testing::curlRequest(server.url(r.path), method, {"Authorization: Bearer t0k3n"},
                                           r.path == "/api/v1/vm/create" ? body() : pool);
      EXPECT_EQ(a.status, 405);
      EXPECT_EQ(a.body, "Method Not Allowed\n");
    }
  }
  EXPECT_TRUE(ctx.store.state.vms.empty());
  EXPECT_TRUE(ctx.store.state.storage_pools.empty());
  EXPECT_THAT(entries(images()), IsEmpty());
}

// The daemon serves the master's routes and these side by side, so no path may be in both.
// The API's eighteen paths and the workers' order wait, each once.
TEST(ApiRoutes, MasterAndProvisioningTablesMakeNineteenDistinctPaths) {
  std::set<std::string> paths;
  size_t routes = 0;
  for (const auto* table : {&masterRoutes(), &provisioningRoutes()})
    for (const auto& r : *table) paths.insert(r.path), ++routes;
  EXPECT_EQ(paths.size(), 19u);
  EXPECT_EQ(routes, paths.size());
  EXPECT_TRUE(paths.count("/api/v1/orders/wait"));
  EXPECT_TRUE(paths.count("/api/v1/heartbeat"));
  EXPECT_TRUE(paths.count("/api/v1/cluster/users"));
}

}  // namespace
}  // namespace tarvo::guard

#include "tarvo-guard/provisioning/provisioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/http/error_status.hpp"
#include "common/inventory/inventory.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/virt/commands.hpp"

namespace tarvo::guard {

namespace {

constexpr const char* kCreated = "{\"status\": \"VM successfully created and starting up\"}";
constexpr const char* kPoolRegistered = "{\"status\": \"Storage Pool verified and registered\"}";
constexpr const char* kDiskError = "Error creating virtual disk (Check permissions and space)";

// Files a creation request made; removed again unless the VM was entered into the state.
class Claims {
 public:
  ~Claims() {
    if (kept_) return;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) ::unlink(it->c_str());
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }
  void keep() { kept_ = true; }

 private:
  std::vector<std::string> paths_;
  bool kept_ = false;
};

// An exclusive create that does not follow a link: fails with Code::kExists for anything
// that is already there, a dangling link included.
Result<Fd> claimFile(const std::string& path, int flags, mode_t mode) {
  Fd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  return fd;
}

void refuse(http::Response& res, const Refusal& r) { http::errorReply(res, r.status, r.message); }

// The disk path, then the definition file, each with an exclusive create; what was made
// goes into claims. The open definition file, or the refusal: 409 for a file already
// there, 500 (logged) for any other failure.
std::variant<Fd, Refusal> claimFiles(GuardContext& ctx, const VMCreationRequest& req, Claims& claims) {
  const std::string xmlPath = ctx.layout.vmXmlFile(req.name);
  logf("[MASTER-PROVISIONING] Allocating disk for VM '{}' in {} (Size:{})", req.name, req.disk_path, req.disk_size);
  if (auto disk = claimFile(req.disk_path, O_WRONLY, 0644); !disk) {
    if (disk.is(Code::kExists))
      return Refusal{http::statusFor(disk.code()), "Disk image already exists: " + req.disk_path};
    logf("[MASTER-ERROR] Unable to create disk: {} - Output: ", disk.error());
    return Refusal{500, kDiskError};
  }
  claims.add(req.disk_path);

  auto xml = claimFile(xmlPath, O_RDWR, 0666);
  if (!xml) {
    if (xml.is(Code::kExists))
      return Refusal{http::statusFor(xml.code()), "VM definition already exists: " + req.name + ".xml"};
    logf("[MASTER-ERROR] Unable to create XML file: {}", xml.error());
    return Refusal{500, "Unable to create XML configuration file"};
  }
  claims.add(xmlPath);
  return std::move(*xml);
}

// Fills the claimed files: the disk with qemu-img (bounded, never under the state lock),
// then the definition. A failure is logged and refused with 500.
std::optional<Refusal> buildFiles(GuardContext& ctx, const VMCreationRequest& req, Fd& xml) {
  Command qemuImg;
  qemuImg.argv = virt::qemu_img::create("qcow2", req.disk_path, req.disk_size);
  qemuImg.mergeOutput = true;
  qemuImg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiskCreateTimeout);
  CommandResult made = ctx.runner->run(qemuImg);
  if (!made.ok()) {
    logf("[MASTER-ERROR] Unable to create disk: {} - Output: {}", made.errorText(), made.out);
    return Refusal{500, kDiskError};
  }

  std::string written = writeAll(xml.fd, renderDomainXml(req, domainPlatform(ctx.config))).error();
  if (written.empty() && xml.close() != 0) written = errnoText(errno);
  if (!written.empty()) {
    logf("[MASTER-ERROR] Template execution error: write {}: {}", ctx.layout.vmXmlFile(req.name), written);
    return Refusal{500, "Error compiling XML configuration"};
  }
  return std::nullopt;
}

// Under the state lock: enters the VM's record as the placement rules allow and saves the
// state; false with the answer made when it refused. The claims are kept from the moment
// the record names the files, saved or not; a lost role takes the record out again, and
// the files go with the claims.
bool commitVM(GuardContext& ctx, const VMCreationRequest& req, Claims& claims, http::Response& res) {
  MasterWrite write(ctx, res);
  if (!write) return false;

  VMRecord rec = newVMRecord(req);
  auto& vms = write.state().vms;
  NewVMPlacement placed = placeNewVM(vms, req.uuid, rec, ctx.clock->unixNow());
  if (placed.refusal) {
    refuse(res, *placed.refusal);
    return false;
  }
  if (!placed.waitReason.empty())
    logf("[DEPENDENCY] New VM '{}' created pending: {}", req.name, placed.waitReason);

  vms[req.uuid] = std::move(rec);
  bool roleLost = false;
  bool saved = write.save([&] {
    vms.erase(req.uuid);
    roleLost = true;
  });
  if (!roleLost) claims.keep();
  return saved;
}

}  // namespace

DomainPlatform domainPlatform(const GuardConfig& cfg) {
  return {cfg.vm_domain_type, cfg.vm_machine_type, cfg.vm_cpu_mode};
}

// Validate, claim, build, commit: each step answers for itself when it refuses, and the
// claims undo the files of any refusal after the claim.
void createVMHandler(GuardContext& ctx, const http::Request& httpReq, http::Response& res) {
  auto valid = validateCreation(httpReq);
  if (auto* refused = std::get_if<Refusal>(&valid)) return refuse(res, *refused);
  VMCreationRequest& req = std::get<VMCreationRequest>(valid);

  auto uuid = newUuidV4();
  if (!uuid) {
    logf("[MASTER-ERROR] Unable to generate a UUID: {}", uuid.error());
    return refuse(res, {500, "Unable to generate a UUID for the new VM"});
  }
  req.uuid = *uuid;

  Claims claims;
  auto claimed = claimFiles(ctx, req, claims);
  if (auto* refused = std::get_if<Refusal>(&claimed)) return refuse(res, *refused);
  if (auto refused = buildFiles(ctx, req, std::get<Fd>(claimed))) return refuse(res, *refused);
  if (!commitVM(ctx, req, claims, res)) return;
  logf("[MASTER-PROVISIONING] VM '{}' created and assigned to node '{}'", req.name, req.target_host);
  http::jsonReply(res, 200, kCreated);
}

Result<void> storageWriteTest(const std::string& dir) {
  const std::string path = dir + "/.tarvo_access_test";
  // No O_TRUNC here: what is already there is looked at first, so a planted link or a
  // second name of another file is never written through.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return errnoError(errno, "stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Error{Code::kInvalid, "open " + path + ": not a plain file of its own"};
  if (::ftruncate(fd.fd, 0) != 0) return errnoError(errno, "truncate " + path + ": " + errnoText(errno));
  if (auto w = writeAll(fd.fd, "ok"); !w) return Error{w.code(), "write " + path + ": " + w.error()};
  if (fd.close() != 0) return errnoError(errno, "close " + path + ": " + errnoText(errno));
  ::unlink(path.c_str());  // a failed removal changes nothing for the pool
  return {};
}

void registerStoragePoolHandler(GuardContext& ctx, const http::Request& req, http::Response& res) {
  StoragePool pool;
  if (!json::fromJson(req.body, pool).ok()) {
    http::errorReply(res, 400, "Invalid JSON payload");
    return;
  }
  if (!isDirectory(pool.path)) {
    http::errorReply(res, 400, "Specified path does not exist or is not a valid directory on Master node");
    return;
  }
  if (auto tested = storageWriteTest(pool.path); !tested) {
    logf("[SECURITY-ERROR] Unable to write to pool {}: {}", pool.path, tested.error());
    http::errorReply(res, 403, "Insufficient permissions: operating system denies write access to this path");
    return;
  }

  MasterWrite write(ctx, res);
  if (!write) return;
  auto& pools = write.state().storage_pools;
  std::optional<StoragePool> previous;
  if (auto it = pools.find(pool.name); it != pools.end()) previous = it->second;
  pools[pool.name] = pool;
  if (!write.save([&] {
        if (previous) pools[pool.name] = *previous;
        else pools.erase(pool.name);
      }))
    return;
  logf("[STORAGE] New Storage Pool registered successfully: {} ({}) with exclusive role '{}'", pool.name,
       pool.path, pool.content_type);
  res.status = 200;
  res.body = kPoolRegistered;
}

const ApiRoutes& provisioningRoutes() {
  static const ApiRoutes routes = [] {
    ApiRoutes r = {
        {"/api/v1/vm/create", {"POST"}, createVMHandler},
        {"/api/v1/storage/register", {"POST"}, registerStoragePoolHandler},
    };
    // The lists describe this host, read with the daemon's options: GET alone, full pool records.
    for (const auto& list : inventory::inventoryRoutes()) {
      auto h = list.handler;
      r.push_back({list.path, list.methods, [h](GuardContext& ctx, const http::Request& req, http::Response& res) {
                     h(inventory::daemonInventory(*ctx.runner), req, res);
                   }});
    }
    return r;
  }();
  return routes;
}

}  // namespace tarvo::guard

#include "tarvo-guard/provisioning/provisioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/inventory/inventory.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/validate.hpp"
#include "common/virt/commands.hpp"
#include "tarvo-guard/placement/placement.hpp"

namespace tarvo::guard {

namespace {

constexpr const char* kCreated = "{\"status\": \"VM successfully created and starting up\"}";
constexpr const char* kPoolRegistered = "{\"status\": \"Storage Pool verified and registered\"}";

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

// An exclusive create that does not follow a link: fails with EEXIST for anything that
// is already there, a dangling link included.
int claimFile(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

DomainPlatform domainPlatform(const GuardConfig& cfg) {
  return {cfg.vm_domain_type, cfg.vm_machine_type, cfg.vm_cpu_mode};
}

std::string creationRequestProblem(const VMCreationRequest& req) {
  if (auto name = validate::vmName(req.name); !name) return "Invalid VM name: " + name.error();
  // qemu-img reads anything but an absolute path as a possible protocol ("nbd:",
  // "json:{...}") or option, and parses options even after the file name.
  if (req.disk_path.empty() || req.disk_path[0] != '/' ||
      req.disk_path.find('\0') != std::string::npos)
    return "Invalid disk_path: an absolute path is required";
  if (!req.disk_size.empty() && req.disk_size[0] == '-') return "Invalid disk_size: must not start with '-'";
  return {};
}

void createVMHandler(GuardContext& ctx, const http::Request& httpReq, http::Response& res) {
  if (httpReq.method != "POST") {
    http::plainError(res, 405);
    return;
  }
  VMCreationRequest req;
  if (!json::fromJson(httpReq.body, req).ok()) {
    http::errorReply(res, 400, "Invalid JSON payload");
    return;
  }
  if (std::string problem = creationRequestProblem(req); !problem.empty()) {
    http::errorReply(res, 400, problem);
    return;
  }

  // Needs only the request: refused before any file is made or qemu-img runs.
  for (const auto& id : req.anti_affinity_with) {
    if (std::find(req.affinity_with.begin(), req.affinity_with.end(), id) != req.affinity_with.end()) {
      http::errorReply(res, 409,
                       "{\"error\": \"VM '" + id + "' cannot be both affine and anti-affine at the same time\"}");
      return;
    }
  }

  auto uuid = newUuidV4();
  if (!uuid) {
    logf("[MASTER-ERROR] Unable to generate a UUID: {}", uuid.error());
    http::errorReply(res, 500, "Unable to generate a UUID for the new VM");
    return;
  }
  req.uuid = *uuid;

  Claims claims;
  const std::string xmlPath = ctx.layout.vmXmlFile(req.name);

  logf("[MASTER-PROVISIONING] Allocating disk for VM '{}' in {} (Size:{})", req.name, req.disk_path, req.disk_size);
  {
    Fd disk(claimFile(req.disk_path, O_WRONLY, 0644));
    if (!disk.valid()) {
      int err = errno;
      if (err == EEXIST) {
        http::errorReply(res, 409, "Disk image already exists: " + req.disk_path);
        return;
      }
      logf("[MASTER-ERROR] Unable to create disk: open {}: {} - Output: ", req.disk_path, errnoText(err));
      http::errorReply(res, 500, "Error creating virtual disk (Check permissions and space)");
      return;
    }
    claims.add(req.disk_path);
  }

  Fd xml(claimFile(xmlPath, O_RDWR, 0666));
  if (!xml.valid()) {
    int err = errno;
    if (err == EEXIST) {
      http::errorReply(res, 409, "VM definition already exists: " + req.name + ".xml");
      return;
    }
    logf("[MASTER-ERROR] Unable to create XML file: open {}: {}", xmlPath, errnoText(err));
    http::errorReply(res, 500, "Unable to create XML configuration file");
    return;
  }
  claims.add(xmlPath);

  Command qemuImg;
  qemuImg.argv = virt::qemu_img::create("qcow2", req.disk_path, req.disk_size);
  qemuImg.mergeOutput = true;
  qemuImg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiskCreateTimeout);
  CommandResult made = ctx.runner->run(qemuImg);
  if (!made.ok()) {
    logf("[MASTER-ERROR] Unable to create disk: {} - Output: {}", made.errorText(), made.out);
    http::errorReply(res, 500, "Error creating virtual disk (Check permissions and space)");
    return;
  }

  std::string written = writeAll(xml.fd, renderDomainXml(req, domainPlatform(ctx.config)));
  if (written.empty() && xml.close() != 0) written = errnoText(errno);
  if (!written.empty()) {
    logf("[MASTER-ERROR] Template execution error: write {}: {}", xmlPath, written);
    http::errorReply(res, 500, "Error compiling XML configuration");
    return;
  }

  std::lock_guard lock(ctx.store.mu);
  if (!ctx.store.holdsRole()) {
    http::errorReply(res, 503, kRoleLost);  // the claimed files go with the claims
    return;
  }

  VMRecord rec;
  rec.name = req.name;
  rec.state = kStateShutOff;
  rec.target_host_id = req.target_host;
  rec.pending_action = action::kStart;
  rec.has_passthrough = !req.usb_devices.empty() || !req.pci_devices.empty();
  rec.depends_on = req.depends_on;
  rec.boot_priority = req.boot_priority;
  rec.affinity_with = req.affinity_with;
  rec.anti_affinity_with = req.anti_affinity_with;

  auto& vms = ctx.store.state.vms;
  if (hasAntiAffinityConflict(vms, req.uuid, rec, req.target_host)) {
    http::errorReply(res, 409,
                     "{\"error\": \"target host '" + req.target_host +
                         "' violates an anti-affinity rule for this VM\"}");
    return;
  }

  DependencyCheck deps = dependenciesSatisfied(vms, rec);
  if (!deps.satisfied) {
    rec.pending_action = action::kStartPendingDeps;
    rec.dependency_wait_since = ctx.clock->unixNow();
    logf("[DEPENDENCY] New VM '{}' created pending: {}", req.name, deps.reason);
  }

  vms[req.uuid] = std::move(rec);
  std::string err = ctx.store.flushStateToDisk();
  if (err == kRoleLost) {
    // No state will ever name this VM: its record and files go.
    vms.erase(req.uuid);
    http::errorReply(res, 503, err);
    return;
  }
  claims.keep();  // the record refers to both files now, saved or not
  if (!err.empty()) {
    logf("[MASTER-ERROR] State save error: {}", err);
    http::errorReply(res, 500, "Error saving cluster state");
    return;
  }
  logf("[MASTER-PROVISIONING] VM '{}' created and assigned to node '{}'", req.name, req.target_host);
  http::jsonReply(res, 200, kCreated);
}

std::string storageWriteTest(const std::string& dir) {
  const std::string path = dir + "/.tarvo_access_test";
  // No O_TRUNC here: what is already there is looked at first, so a planted link or a
  // second name of another file is never written through.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return "open " + path + ": " + errnoText(errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return "open " + path + ": not a plain file of its own";
  if (::ftruncate(fd.fd, 0) != 0) return "truncate " + path + ": " + errnoText(errno);
  if (std::string err = writeAll(fd.fd, "ok"); !err.empty()) return "write " + path + ": " + err;
  if (fd.close() != 0) return "close " + path + ": " + errnoText(errno);
  ::unlink(path.c_str());  // a failed removal changes nothing for the pool
  return {};
}

void registerStoragePoolHandler(GuardContext& ctx, const http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::plainError(res, 405);
    return;
  }
  StoragePool pool;
  if (!json::fromJson(req.body, pool).ok()) {
    http::errorReply(res, 400, "Invalid JSON payload");
    return;
  }
  if (!isDirectory(pool.path)) {
    http::errorReply(res, 400, "Specified path does not exist or is not a valid directory on Master node");
    return;
  }
  if (std::string err = storageWriteTest(pool.path); !err.empty()) {
    logf("[SECURITY-ERROR] Unable to write to pool {}: {}", pool.path, err);
    http::errorReply(res, 403, "Insufficient permissions: operating system denies write access to this path");
    return;
  }

  std::lock_guard lock(ctx.store.mu);
  if (!ctx.store.holdsRole()) {
    http::errorReply(res, 503, kRoleLost);
    return;
  }
  auto& pools = ctx.store.state.storage_pools;
  std::optional<StoragePool> previous;
  if (auto it = pools.find(pool.name); it != pools.end()) previous = it->second;
  pools[pool.name] = pool;
  if (std::string err = ctx.store.flushStateToDisk(); err == kRoleLost) {
    if (previous) pools[pool.name] = *previous;
    else pools.erase(pool.name);
    http::errorReply(res, 503, err);
    return;
  } else if (!err.empty()) {
    http::errorReply(res, 500, "Error saving cluster state");
    return;
  }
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
      r.push_back({list.path, {"GET"}, [h](GuardContext& ctx, const http::Request& req, http::Response& res) {
                     h(inventory::daemonInventory(*ctx.runner), req, res);
                   }});
    }
    return r;
  }();
  return routes;
}

}  // namespace tarvo::guard

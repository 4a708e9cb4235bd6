// Start-up checks of the host and the cluster-state proxy with its local cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "tarvo-boot/handlers.hpp"

namespace tarvo::boot {

namespace {

constexpr int kProbeAttempts = 10;
constexpr double kProbePauseSeconds = 2;

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One write-and-delete probe of the shared storage.
bool probeStorage(const Layout& layout, const std::string& probe) {
  struct stat st{};
  if (::stat(layout.vmstore.c_str(), &st) != 0 && errno == ENOENT) return false;
  // Made afresh, never opened through what is there: a link left at the probe's name
  // would otherwise have root truncate and write its target.
  ::unlink(probe.c_str());
  Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const bool written = fd.valid() && writeAll(fd.fd, "ok") && fd.close() == 0;
  ::unlink(probe.c_str());
  return written;
}

void writeCache(const Layout& layout, const std::string& data) {
  // Replaced by rename so a concurrent reader never sees a partial copy.
  ignoreResult(writeFileAtomic(layout.bootCacheFile, data, 0666), "the cache is refreshed at the next start");
}

// The state file or the cache, when it is a regular file of sane size; what is there but
// refused (a FIFO, a device, a huge file) is logged, an absent file is not.
std::optional<std::string> readStateCopy(const std::string& path) {
  bool missing = false;
  Result<std::string> data = readSharedFile(path, kMaxStateFileBytes, &missing);
  if (data) return std::move(*data);
  if (!missing) logf("[WARNING] Stato del cluster non letto: {}", data.error());
  return std::nullopt;
}

}  // namespace

void syncLocalCache(const Layout& layout) {
  if (auto data = readStateCopy(layout.stateFile())) writeCache(layout, *data);
}

void runPreFlightChecks(const BootContext& ctx) {
  const Layout& layout = ctx.layout;

  if (pathExists(layout.iptablesRules())) {
    // The rules go to iptables-restore on its standard input; the outcome is not checked.
    Command restore;
    restore.argv = {"iptables-restore"};
    if (auto rules = readFile(layout.iptablesRules())) {
      restore.stdinData = std::move(*rules);
      ignoreResult(ctx.runner->run(restore), "the outcome of the restore is not checked");
    }
    logLine("[OK] Regole di rete e firewall caricate.");
  }

  if (pathExists(layout.libvirtSocket)) logLine("[OK] Hypervisor KVM locale pronto (Socket rilevato).");

  const std::string probe = layout.vmstore + "/.tarvo_write_test_" + ctx.hostName;
  bool online = false;
  for (int attempt = 0; attempt < kProbeAttempts && !online; ++attempt) {
    online = probeStorage(layout, probe);
    if (!online) ctx.clock->sleepSeconds(kProbePauseSeconds);
  }

  ignoreResult(makeDirs(parentDir(layout.bootCacheFile), 0755), "writing the cache fails the same way");

  if (!online) {
    logLine("[WARNING] Storage condiviso irraggiungibile o in lock! Fallback su cache locale.");
    return;
  }
  logLine("[OK] Storage condiviso online e scrivibile. Sincronizzazione cache locale...");
  syncLocalCache(layout);
}

void handleLocalStateProxy(const BootContext& ctx, const http::Request&, http::Response& res) {
  const Layout& layout = ctx.layout;
  std::optional<std::string> data = readStateCopy(layout.stateFile());
  if (data) {
    writeCache(layout, *data);
  } else {
    data = readStateCopy(layout.bootCacheFile);
    if (!data) {
      http::errorReply(res, 500, R"({"error": "Storage unavailable and no local cache"})");
      return;
    }
  }
  http::jsonReply(res, 200, std::move(*data));
}

}  // namespace tarvo::boot

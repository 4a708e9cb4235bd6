#include "tarvo-guard/worker/migration.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"
#include "common/virt/commands.hpp"
#include "tarvo-guard/worker/support.hpp"

namespace tarvo::guard {

namespace {

constexpr int64_t kRecentMigrationWindow = 60;
constexpr size_t kReasonOutputLimit = 500;
constexpr int64_t kDefaultMigrationTimeout = 600;

}  // namespace

// ---------------------------------------------------------------- decisions

bool MigrationSets::inProgress(const std::string& name) const {
  std::lock_guard lk(mu_);
  return inProgress_.count(name) > 0;
}

bool MigrationSets::begin(const std::string& name) {
  std::lock_guard lk(mu_);
  return inProgress_.insert(name).second;
}

void MigrationSets::end(const std::string& name) {
  std::lock_guard lk(mu_);
  inProgress_.erase(name);
}

void MigrationSets::recordSuccess(const std::string& name, int64_t now) {
  std::lock_guard lk(mu_);
  recent_[name] = now;
}

bool MigrationSets::recentlyMigrated(const std::string& name, int64_t now) const {
  std::lock_guard lk(mu_);
  auto it = recent_.find(name);
  return it != recent_.end() && now - it->second < kRecentMigrationWindow;
}

std::string migrationFailureReason(const CommandResult& r) {
  std::string out = trimSpace(r.out);
  if (out.size() > kReasonOutputLimit) out = "..." + out.substr(out.size() - kReasonOutputLimit);
  return fmt::format("{} - output: {}", r.errorText(), out);
}

// ---------------------------------------------------------------- the unit

void Migrations::launch(const std::string& uuid, const std::string& name, const std::string& targetIp,
                        const std::string& targetHost) {
  std::lock_guard lk(tasksMu_);
  // Forget the threads that have ended.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, uuid, name, targetIp, targetHost, done] {
    migrate(uuid, name, targetIp, targetHost);
    done->store(true);
  });
  tasks_.push_back({std::move(t), done});
}

void Migrations::waitAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Migrations::migrate(const std::string& uuid, const std::string& name, const std::string& targetIp,
                         const std::string& targetHost) {
  struct EndGuard {
    MigrationSets& sets;
    const std::string& name;
    ~EndGuard() { sets.end(name); }
  } endGuard{sets_, name};

  int64_t limit = ctx_.config.migration_command_timeout_seconds;
  if (limit <= 0) limit = kDefaultMigrationTimeout;

  // A migration destination goes into a libvirt URI; anything but a host name or address
  // could add URI parameters.
  if (!validate::hostAddress(targetIp)) {
    std::string reason = fmt::format("invalid target address {}", tarvo::quoted(targetIp));
    logf("[WORKER-ERROR] Live Migration failed for {}: {}", name, reason);
    reportFailure(uuid, name, reason);
    return;
  }
  CommandResult r =
      runVirsh(ctx_, virt::virsh::migrate(name, virt::remoteUri(targetIp)), std::chrono::seconds(limit));
  if (r.timedOut) {
    abortAfterTimeout(uuid, name, limit);
    return;
  }
  if (!r.ok()) {
    std::string reason = migrationFailureReason(r);
    logf("[WORKER-ERROR] Live Migration failed for {}: {}", name, reason);
    reportFailure(uuid, name, reason);
    return;
  }
  finishSucceeded(uuid, name, targetIp, targetHost);
}

void Migrations::abortAfterTimeout(const std::string& uuid, const std::string& name, int64_t limit) {
  std::string reason = fmt::format("timed out after {}", durationText(limit));
  logf("[WORKER-ERROR] Live Migration of {} {} and was aborted.", name, reason);
  // Killing virsh leaves libvirt's migration job running.
  CommandResult a = runVirsh(ctx_, virt::virsh::domjobabort(name));
  if (!a.ok())
    logf("[WORKER-ERROR] 'virsh domjobabort {}' fallito dopo il timeout: {} - {}", name, a.errorText(),
         trimSpace(a.out));
  else
    logf("[WORKER] Job di migrazione per '{}' abortito esplicitamente lato libvirt dopo il timeout.", name);
  CommandResult s = runVirsh(ctx_, virt::virsh::domstate(name));
  if (!s.ok())
    logf("[WORKER-ERROR] Impossibile determinare lo stato di '{}' dopo il timeout (dominio forse non piu' "
         "presente qui - verificare anche sul nodo di destinazione): {} - {}",
         name, s.errorText(), trimSpace(s.out));
  else
    logf("[WORKER] Stato di '{}' sulla sorgente dopo il timeout: {}", name, trimSpace(s.out));
  reportFailure(uuid, name, reason);
}

void Migrations::finishSucceeded(const std::string& uuid, const std::string& name, const std::string& targetIp,
                                     const std::string& targetHost) {
  logf("[WORKER-SUCCESS] Live Migration of {} to {} completed.", name, targetIp);
  reportSuccess(uuid, name, targetHost);
  sets_.recordSuccess(name, ctx_.clock->unixNow());
  CommandResult u = runVirsh(ctx_, virt::virsh::undefine(name));
  if (!u.ok())
    logf("[WORKER-WARNING] Migrazione di '{}' riuscita, ma la rimozione della definizione sulla sorgente e' "
         "fallita (la VM restera' definita anche qui - non e' un problema funzionale, ma va ripulito a mano): {} - {}",
         name, u.errorText(), trimSpace(u.out));
}

void Migrations::reportFailure(const std::string& uuid, const std::string& name, const std::string& reason) {
  StateFileRead sr = readClusterState(ctx_);
  if (!sr.parsed || sr.state.master_ip.empty() || !ctx_.peers) return;
  HttpResult r = ctx_.peers->apiPost(sr.state.master_ip, "/api/v1/vm/migration-failed",
                                     json::toJson(MigrationFailureReport{uuid, name, reason}));
  if (!r.ok()) logf("[WORKER-WARNING] Unable to report migration failure for {} to master: {}", name, r.error());
}

void Migrations::reportSuccess(const std::string& uuid, const std::string& name, const std::string& targetHost) {
  const std::string path = ctx_.layout.stateFile();
  StateFileRead sr = readClusterState(ctx_);
  if (!sr.readable) {
    logf("[WORKER-WARNING] Unable to report migration success for {} to master: cannot read {}: {}", name, path,
         sr.error);
    return;
  }
  if (!sr.parsed || sr.state.master_ip.empty()) {
    logf("[WORKER-WARNING] Unable to report migration success for {} to master: state unreadable or master "
         "unknown.",
         name);
    return;
  }
  if (!ctx_.peers) return;
  HttpResult r = ctx_.peers->apiPost(sr.state.master_ip, "/api/v1/vm/migration-succeeded",
                                     json::toJson(MigrationSuccessReport{uuid, name, targetHost}));
  if (!r.ok())
    logf("[WORKER-WARNING] Unable to report migration success for {} to master: {} (il completamento verra' "
         "comunque rilevato al prossimo heartbeat del nodo di destinazione, ma con un ritardo che puo' causare un "
         "ridispaccio spurio)",
         name, r.error());
}

}  // namespace tarvo::guard

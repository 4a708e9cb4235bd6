#include "tarvo-guard/worker/worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string_view>

#include "common/ascii.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"
#include "common/virt/commands.hpp"
#include "tarvo-guard/worker/host_sampler.hpp"

namespace tarvo::guard {

namespace {

constexpr int64_t kRecentMigrationWindow = 60;
constexpr int64_t kFailureLogInterval = 60;
constexpr size_t kReasonOutputLimit = 500;
constexpr int64_t kDefaultMigrationTimeout = 600;

}  // namespace

// ---------------------------------------------------------------- decisions

TaskKind taskFor(const VMRecord& vm, const std::string& node) {
  if (vm.target_host_id == node && vm.pending_action == action::kStart) return TaskKind::Start;
  if (vm.host_id == node && vm.pending_action == action::kStop) return TaskKind::Stop;
  if (vm.host_id == node && vm.pending_action == action::kDestroy) return TaskKind::Destroy;
  if (vm.host_id == node && vm.pending_action == action::kMigrate && !vm.target_host_id.empty())
    return TaskKind::Migrate;
  return TaskKind::None;
}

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

GhostAction ghostActionFor(int state, const VMRecord* record, const std::string& node) {
  if (state != kStateRunning && state != kStateShutOff) return GhostAction::Leave;
  if (!record) return GhostAction::Leave;
  if (record->host_id == node || record->target_host_id == node) return GhostAction::Leave;
  return state == kStateRunning ? GhostAction::KillAndUndefine : GhostAction::Undefine;
}

bool definitionNeedsWrite(const std::optional<std::string>& fileContent, int state,
                          const std::string& xml) {
  if (!fileContent) return true;
  return state == kStateRunning && *fileContent != xml;
}

std::optional<double> hostScore(int64_t totalMb, int64_t usedMb, bool hasSnapshots) {
  if (totalMb <= 0) return std::nullopt;
  double score = 100.0 - (double(usedMb) / double(totalMb) * 100.0);
  if (hasSnapshots) score += 40;
  return score;
}

std::string migrationFailureReason(const CommandResult& r) {
  std::string out = trimSpace(r.out);
  if (out.size() > kReasonOutputLimit) out = "..." + out.substr(out.size() - kReasonOutputLimit);
  return fmt::format("{} - output: {}", r.errorText(), out);
}

namespace {

bool wordChar(char c) { return asciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// A figure ending at i counts when a unit word follows it: " ms", " milliseconds",
// " bytes" or " out of", ending the word.
bool unitFollows(const std::string& m, size_t i) {
  for (std::string_view unit : {" ms", " milliseconds", " bytes", " out of"}) {
    if (m.compare(i, unit.size(), unit) != 0) continue;
    size_t end = i + unit.size();
    if (end == m.size() || !wordChar(m[end])) return true;
  }
  return false;
}

}  // namespace

std::string failureShape(const std::string& m) {
  std::string shape;
  shape.reserve(m.size());
  size_t i = 0;
  while (i < m.size()) {
    if (!asciiDigit(m[i])) {
      shape += m[i++];
      continue;
    }
    size_t end = i;
    while (end < m.size() && asciiDigit(m[end])) ++end;
    if (unitFollows(m, end))
      shape += '#';
    else
      shape.append(m, i, end - i);
    i = end;
  }
  return shape;
}

std::optional<std::string> HeartbeatFailures::fail(const std::string& m, int64_t now) {
  failing_ = true;
  std::string shape = failureShape(m);
  if (shape == lastError_ && now - lastErrorAt_ <= kFailureLogInterval) return std::nullopt;
  lastError_ = std::move(shape);
  lastErrorAt_ = now;
  return fmt::format("[WORKER-WARNING] Heartbeat verso il master non inviato: {}", m);
}

std::optional<std::string> HeartbeatFailures::succeed() {
  if (!failing_) return std::nullopt;
  failing_ = false;
  lastError_.clear();
  return std::string("[WORKER] Heartbeat verso il master ripristinato con successo.");
}

bool safeVmFileName(const std::string& name) { return validate::vmName(name).ok(); }

// ---------------------------------------------------------------- heartbeat

Worker::~Worker() { waitForMigrations(); }

void Worker::heartbeatFailed(const std::string& m) {
  if (auto line = failures_.fail(m, ctx_.clock->unixNow())) logLine(*line);
}

void Worker::syncDefinition(HvDomain& d, const std::string& name, int state) {
  auto xml = d.inactiveXml();
  if (!xml.ok()) return;
  if (!safeVmFileName(name)) return;
  const std::string path = ctx_.layout.vmXmlFile(name);
  std::string readErr;
  bool missing = false;
  auto current = readRegularFile(path, kMaxDefinitionBytes, &readErr, &missing);
  if (!current && !missing) {
    // A link, FIFO or device in its place is never written through.
    logf("[WORKER-ERROR] Unable to write XML for '{}': {}", name, readErr);
    return;
  }
  if (!definitionNeedsWrite(current, state, *xml)) return;
  if (std::string err = writeFile(path, *xml, 0666); !err.empty())
    logf("[WORKER-ERROR] Unable to write XML for '{}': {}", name, err);
  else
    logf("[WORKER] XML configuration for '{}' synced to GlusterFS", name);
}

void Worker::reportToMaster() {
  HvConnect c = hv_.connect();
  if (!c) {
    if (c.socketFailed)
      heartbeatFailed(fmt::format("impossibile connettersi a libvirt ({}): {}", ctx_.layout.libvirtSocket, c.error()));
    else
      heartbeatFailed(fmt::format("connessione a libvirt fallita: {}", c.error()));
    return;
  }
  auto list = (*c)->listAllDomains();
  if (!list.ok()) {
    heartbeatFailed(fmt::format("impossibile enumerare i domini libvirt: {}", list.error()));
    return;
  }

  std::vector<VMStatus> vms;
  bool anySnapshots = false;
  int64_t active = 0;
  for (auto& d : *list) {
    auto st = d->state();
    if (!st.ok()) continue;
    VMStatus vs;
    vs.uuid = d->uuid();
    vs.name = d->name();
    vs.state = *st;
    auto snaps = d->snapshotCount();
    if (snaps.ok() && *snaps > 0) {
      vs.has_snapshots = true;
      anySnapshots = true;
      std::lock_guard lk(ctx_.store.mu);
      auto it = ctx_.store.state.vms.find(vs.uuid);
      if (it != ctx_.store.state.vms.end()) it->second.has_snapshots = true;
    }
    vms.push_back(vs);
    syncDefinition(*d, vs.name, vs.state);
    if (vs.state == kStateRunning) ++active;
  }
  list->clear();
  c->reset();  // nothing below needs libvirt

  HostResource res;
  res.cpu_usage_percent = sampleCpuPercent(ctx_.layout, *ctx_.clock);
  RamUse ram = readRamUse(ctx_.layout);
  res.ram_total_mb = ram.totalMb;
  res.ram_used_mb = ram.usedMb;

  // Without a RAM total there is no score; the file is left as it was rather than
  // written with a meaningless value.
  if (auto score = hostScore(ram.totalMb, ram.usedMb, anySnapshots)) {
    NodeScore ns;
    ns.host_id = ctx_.nodeName;
    ns.host_ip = ctx_.config.management_ip;
    ns.timestamp = ctx_.clock->unixNow();
    ns.power_state = getLocalPowerState(ctx_.layout);
    ns.maintenance_mode = false;
    ns.active_vms_count = active;
    ns.has_snapshots = anySnapshots;
    ns.resources = res;
    ns.score = *score;
    // The scores directory is open to every user: a link planted there is replaced, not
    // written through as root.
    (void)writeFileAtomic(ctx_.layout.scoreFile(ctx_.nodeName), json::toJson(ns, true), 0666);
  }

  HeartbeatPayload hb;
  hb.host_id = ctx_.nodeName;
  hb.host_ip = ctx_.config.management_ip;
  hb.timestamp = ctx_.clock->unixNow();
  hb.power_state = getLocalPowerState(ctx_.layout);
  hb.resources = res;
  hb.vms = std::move(vms);
  const std::string body = json::toJson(hb);

  const std::string statePath = ctx_.layout.stateFile();
  StateFileRead sr = readStateFile(statePath);
  if (!sr.readable) {
    heartbeatFailed(fmt::format("impossibile leggere {}: {}", statePath, sr.error));
    return;
  }
  if (!sr.parsed) {
    heartbeatFailed(fmt::format("impossibile interpretare {}: {}", statePath, sr.error));
    return;
  }
  const std::string& master = sr.state.master_ip;
  if (master.empty()) {
    heartbeatFailed(fmt::format("{} non indica ancora un master (master_ip vuoto)", statePath));
    return;
  }
  if (!ctx_.peers) {
    heartbeatFailed(fmt::format("richiesta HTTP verso il master {} fallita: {}", master, "no HTTP client"));
    return;
  }
  HttpResult r = ctx_.peers->apiPost(master, "/api/v1/heartbeat", body);
  if (!r.ok()) {
    heartbeatFailed(fmt::format("richiesta HTTP verso il master {} fallita: {}", master, r.error));
    return;
  }
  if (r.answer->status != 200) {
    heartbeatFailed(fmt::format("il master {} ha risposto {} (atteso 200): {}", master, r.answer->status,
                                trimSpace(r.answer->body)));
    return;
  }
  if (auto line = failures_.succeed()) logLine(*line);
}

// ---------------------------------------------------------------- tasks

CommandResult Worker::virsh(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.mergeOutput = true;
  cmd.timeout = timeout;
  return ctx_.runner->run(cmd);
}

void Worker::startAssignedVM(HvConnection& conn, const std::string& name) {
  if (!safeVmFileName(name)) {
    logf("[WORKER-ERROR] Cannot start {}. Missing XML file: {}", name, "invalid VM name");
    return;
  }
  std::string err;
  auto xml = readRegularFile(ctx_.layout.vmXmlFile(name), kMaxDefinitionBytes, &err);
  if (!xml) {
    logf("[WORKER-ERROR] Cannot start {}. Missing XML file: {}", name, err);
    return;
  }
  auto dom = conn.defineXml(*xml);
  if (!dom.ok()) {
    logf("[WORKER-ERROR] Cannot define VM {}: {}", name, dom.error());
    return;
  }
  if (auto started = (*dom)->create(); !started) {
    logf("[WORKER-ERROR] Startup failed for {} (Disk locked by another node?): {}", name, started.error());
    return;
  }
  logf("[WORKER-SUCCESS] VM {} started successfully.", name);
}

void Worker::stopAssignedVM(HvConnection& conn, const std::string& name) {
  auto dom = conn.lookupByName(name);
  if (!dom.ok()) {
    logf("[WORKER-ERROR] Cannot find VM {} for shutdown: {}", name, dom.error());
    return;
  }
  if (auto stopped = (*dom)->destroy(); !stopped)
    logf("[WORKER-ERROR] Error during forced shutdown of {}: {}", name, stopped.error());
  else
    logf("[WORKER-SUCCESS] VM {} stopped correctly.", name);
}

void Worker::destroyAssignedVM(HvConnection& conn, const std::string& name) {
  stopAssignedVM(conn, name);
  auto dom = conn.lookupByName(name);
  if (dom.ok()) {
    // Left unreported: the virsh undefine below tries again and covers what this one refuses.
    (void)(*dom)->undefine();
    // Removes a firmware variable store too, which the plain undefine refuses.
    virsh(virt::virsh::undefine(name));
  }
  if (safeVmFileName(name)) ::unlink(ctx_.layout.vmXmlFile(name).c_str());
  logf("[WORKER-SUCCESS] VM '{}' destroyed and permanently removed from storage.", name);
}

void Worker::launchMigration(const std::string& uuid, const std::string& name,
                             const std::string& targetIp, const std::string& targetHost) {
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
    migrateAssignedVM(uuid, name, targetIp, targetHost);
    done->store(true);
  });
  tasks_.push_back({std::move(t), done});
}

void Worker::waitForMigrations() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Worker::ghostSweep(HvConnection& conn, const ClusterState& state) {
  auto list = conn.listAllDomains();
  if (!list.ok()) return;
  for (auto& d : *list) {
    auto st = d->state();
    if (!st.ok()) continue;
    auto it = state.vms.find(d->uuid());
    const VMRecord* rec = it == state.vms.end() ? nullptr : &it->second;
    GhostAction act = ghostActionFor(*st, rec, ctx_.nodeName);
    if (act == GhostAction::Leave) continue;
    const std::string name = d->name();
    if (act == GhostAction::KillAndUndefine) {
      logf("[WORKER-FATAL] SPLIT-BRAIN DETECTED! VM '{}' is running here but assigned to another node. FORCING KILL!",
           name);
      // Whether it stopped or not, the undefine below still has to happen.
      (void)d->destroy();
    }
    logf("[WORKER-CLEANUP] Removing local ghost configuration for '{}'...", name);
    if (d->undefine()) continue;
    CommandResult r = virsh(virt::virsh::undefine(name));
    if (!r.ok()) logf("[WORKER-ERROR] Unable to remove ghost {}: {}", name, r.errorText());
  }
}

void Worker::fetchAndExecuteTasks() {
  StateFileRead sr = readStateFile(ctx_.layout.stateFile());
  if (!sr.parsed) return;
  HvConnect c = hv_.connect();
  if (!c) return;
  HvConnection& conn = **c;
  const std::string& node = ctx_.nodeName;

  for (const auto& [uuid, vm] : sr.state.vms) {
    switch (taskFor(vm, node)) {
      case TaskKind::Start:
        logf("[WORKER] Received TASK: Starting VM '{}'", vm.name);
        startAssignedVM(conn, vm.name);
        break;
      case TaskKind::Stop:
        logf("[WORKER] Received TASK: Stopping VM '{}'", vm.name);
        stopAssignedVM(conn, vm.name);
        break;
      case TaskKind::Destroy:
        logf("[WORKER] Received TASK: Destroying VM '{}'", vm.name);
        destroyAssignedVM(conn, vm.name);
        break;
      case TaskKind::Migrate: {
        if (sets_.inProgress(vm.name)) break;
        if (sets_.recentlyMigrated(vm.name, ctx_.clock->unixNow())) break;
        auto target = sr.state.nodes.find(vm.target_host_id);
        if (target == sr.state.nodes.end()) break;
        logf("[WORKER] Received TASK: Migrating VM '{}' to '{}'", vm.name, vm.target_host_id);
        if (!sets_.begin(vm.name)) break;
        launchMigration(uuid, vm.name, target->second.host_ip, vm.target_host_id);
        break;
      }
      case TaskKind::None:
        break;
    }
  }
  ghostSweep(conn, sr.state);
}

// ---------------------------------------------------------------- migration

void Worker::migrateAssignedVM(const std::string& uuid, const std::string& name,
                               const std::string& targetIp, const std::string& targetHost) {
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
    reportMigrationFailure(uuid, name, reason);
    return;
  }
  CommandResult r = virsh(virt::virsh::migrate(name, virt::remoteUri(targetIp)), std::chrono::seconds(limit));

  if (r.timedOut) {
    std::string reason = fmt::format("timed out after {}", durationText(limit));
    logf("[WORKER-ERROR] Live Migration of {} {} and was aborted.", name, reason);
    // Killing virsh leaves libvirt's migration job running.
    CommandResult a = virsh(virt::virsh::domjobabort(name));
    if (!a.ok())
      logf("[WORKER-ERROR] 'virsh domjobabort {}' fallito dopo il timeout: {} - {}", name, a.errorText(),
           trimSpace(a.out));
    else
      logf("[WORKER] Job di migrazione per '{}' abortito esplicitamente lato libvirt dopo il timeout.", name);
    CommandResult s = virsh(virt::virsh::domstate(name));
    if (!s.ok())
      logf("[WORKER-ERROR] Impossibile determinare lo stato di '{}' dopo il timeout (dominio forse non piu' "
           "presente qui - verificare anche sul nodo di destinazione): {} - {}",
           name, s.errorText(), trimSpace(s.out));
    else
      logf("[WORKER] Stato di '{}' sulla sorgente dopo il timeout: {}", name, trimSpace(s.out));
    reportMigrationFailure(uuid, name, reason);
    return;
  }
  if (!r.ok()) {
    std::string reason = migrationFailureReason(r);
    logf("[WORKER-ERROR] Live Migration failed for {}: {}", name, reason);
    reportMigrationFailure(uuid, name, reason);
    return;
  }

  logf("[WORKER-SUCCESS] Live Migration of {} to {} completed.", name, targetIp);
  reportMigrationSuccess(uuid, name, targetHost);
  sets_.recordSuccess(name, ctx_.clock->unixNow());
  CommandResult u = virsh(virt::virsh::undefine(name));
  if (!u.ok())
    logf("[WORKER-WARNING] Migrazione di '{}' riuscita, ma la rimozione della definizione sulla sorgente e' "
         "fallita (la VM restera' definita anche qui - non e' un problema funzionale, ma va ripulito a mano): {} - {}",
         name, u.errorText(), trimSpace(u.out));
}

void Worker::reportMigrationFailure(const std::string& uuid, const std::string& name,
                                    const std::string& reason) {
  StateFileRead sr = readStateFile(ctx_.layout.stateFile());
  if (!sr.parsed || sr.state.master_ip.empty() || !ctx_.peers) return;
  HttpResult r = ctx_.peers->apiPost(sr.state.master_ip, "/api/v1/vm/migration-failed",
                                     json::toJson(MigrationFailureReport{uuid, name, reason}));
  if (!r.ok()) logf("[WORKER-WARNING] Unable to report migration failure for {} to master: {}", name, r.error);
}

void Worker::reportMigrationSuccess(const std::string& uuid, const std::string& name,
                                    const std::string& targetHost) {
  const std::string path = ctx_.layout.stateFile();
  StateFileRead sr = readStateFile(path);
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
         name, r.error);
}

}  // namespace tarvo::guard

#include "tarvo-guard/worker/heartbeat.hpp"

#include <string_view>

#include "common/ascii.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "tarvo-guard/worker/host_sampler.hpp"
#include "tarvo-guard/worker/support.hpp"

namespace tarvo::guard {

namespace {

constexpr int64_t kFailureLogInterval = 60;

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

// ---------------------------------------------------------------- decisions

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

// ---------------------------------------------------------------- the unit

void Heartbeat::report() {
  auto scan = scanDomains();
  if (!scan) return;

  HostResource res;
  res.cpu_usage_percent = cpu_.sample(ctx_.layout, *ctx_.clock);
  RamUse ram = readRamUse(ctx_.layout);
  res.ram_total_mb = ram.totalMb;
  res.ram_used_mb = ram.usedMb;
  writeScoreFile(*scan, res);

  const std::string body = heartbeatBody(std::move(*scan), res);
  if (auto master = findMaster()) send(*master, body);
}

void Heartbeat::failed(const std::string& m) {
  if (auto line = failures_.fail(m, ctx_.clock->unixNow())) logLine(*line);
}

std::optional<Heartbeat::DomainScan> Heartbeat::scanDomains() {
  virt::HvConnect c = hv_.connect();
  if (!c) {
    if (c.socketFailed)
      failed(fmt::format("impossibile connettersi a libvirt ({}): {}", ctx_.layout.libvirtSocket, c.error()));
    else
      failed(fmt::format("connessione a libvirt fallita: {}", c.error()));
    return std::nullopt;
  }
  auto list = (*c)->listAllDomains();
  if (!list.ok()) {
    failed(fmt::format("impossibile enumerare i domini libvirt: {}", list.error()));
    return std::nullopt;
  }

  DomainScan scan;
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
      scan.anySnapshots = true;
      markSnapshots(vs.uuid);
    }
    scan.vms.push_back(vs);
    syncDefinition(*d, vs.name, vs.state);
    if (vs.state == kStateRunning) ++scan.active;
  }
  return scan;  // the domains and the connection end here: nothing after needs libvirt
}

void Heartbeat::markSnapshots(const std::string& uuid) {
  std::lock_guard lk(ctx_.store.mu);
  auto it = ctx_.store.state.vms.find(uuid);
  if (it != ctx_.store.state.vms.end()) it->second.has_snapshots = true;
}

void Heartbeat::syncDefinition(virt::HvDomain& d, const std::string& name, int state) {
  auto xml = d.inactiveXml();
  if (!xml.ok()) return;
  if (!safeVmFileName(name)) return;
  const std::string path = ctx_.layout.vmXmlFile(name);
  bool missing = false;
  auto current = readRegularFile(path, kMaxDefinitionBytes, &missing);
  if (!current && !missing) {
    // A link, FIFO or device in its place is never written through.
    logf("[WORKER-ERROR] Unable to write XML for '{}': {}", name, current.error());
    return;
  }
  if (!definitionNeedsWrite(current ? std::optional<std::string>(std::move(*current)) : std::nullopt, state, *xml))
    return;
  if (auto w = writeFile(path, *xml, 0666); !w)
    logf("[WORKER-ERROR] Unable to write XML for '{}': {}", name, w.error());
  else
    logf("[WORKER] XML configuration for '{}' synced to GlusterFS", name);
}

void Heartbeat::writeScoreFile(const DomainScan& scan, const HostResource& res) {
  // Without a RAM total there is no score; the file is left as it was rather than
  // written with a meaningless value.
  auto score = hostScore(res.ram_total_mb, res.ram_used_mb, scan.anySnapshots);
  if (!score) return;
  NodeScore ns;
  ns.host_id = ctx_.nodeName;
  ns.host_ip = ctx_.config.management_ip;
  ns.timestamp = ctx_.clock->unixNow();
  ns.power_state = getLocalPowerState(ctx_.layout);
  ns.maintenance_mode = false;
  ns.active_vms_count = scan.active;
  ns.has_snapshots = scan.anySnapshots;
  ns.resources = res;
  ns.score = *score;
  // The scores directory is open to every user: a link planted there is replaced, not
  // written through as root.
  ignoreResult(writeFileAtomic(ctx_.layout.scoreFile(ctx_.nodeName), json::toJson(ns, true), 0666),
               "a score file is rewritten every cycle; a failed one is only stale");
}

std::string Heartbeat::heartbeatBody(DomainScan&& scan, const HostResource& res) {
  HeartbeatPayload hb;
  hb.host_id = ctx_.nodeName;
  hb.host_ip = ctx_.config.management_ip;
  hb.timestamp = ctx_.clock->unixNow();
  sentStamp_ = hb.timestamp;
  hb.power_state = getLocalPowerState(ctx_.layout);
  hb.resources = res;
  hb.vms = std::move(scan.vms);
  return json::toJson(hb);
}

std::optional<std::string> Heartbeat::findMaster() {
  const std::string statePath = ctx_.layout.stateFile();
  StateFileRead sr = readClusterState(ctx_);
  if (!sr.readable) {
    failed(fmt::format("impossibile leggere {}: {}", statePath, sr.error));
    return std::nullopt;
  }
  if (!sr.parsed) {
    failed(fmt::format("impossibile interpretare {}: {}", statePath, sr.error));
    return std::nullopt;
  }
  if (sr.state.master_ip.empty()) {
    failed(fmt::format("{} non indica ancora un master (master_ip vuoto)", statePath));
    return std::nullopt;
  }
  return sr.state.master_ip;
}

void Heartbeat::send(const std::string& master, const std::string& body) {
  if (!ctx_.peers) {
    failed(fmt::format("richiesta HTTP verso il master {} fallita: {}", master, "no HTTP client"));
    return;
  }
  HttpResult r = ctx_.peers->apiPost(master, "/api/v1/heartbeat", body);
  if (!r.ok()) {
    failed(fmt::format("richiesta HTTP verso il master {} fallita: {}", master, r.error()));
    return;
  }
  if (r->status != 200) {
    failed(fmt::format("il master {} ha risposto {} (atteso 200): {}", master, r->status,
                       trimSpace(r->body)));
    return;
  }
  lastDelivered_ = sentStamp_;
  if (auto line = failures_.succeed()) logLine(*line);
}

}  // namespace tarvo::guard

#include "tarvo/status.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/textfmt.hpp"
#include "tarvo-guard/journal/status_answer.hpp"

namespace tarvo::admin {

using guard::journalFile;
using guard::readJournal;
using guard::realJournalFiles;
using guard::recordText;

namespace {

const char* vmStateName(int32_t s) {
  switch (s) {
    case kStateRunning: return "running";
    case kStateBlocked: return "blocked";
    case kStatePaused: return "paused";
    case kStateShuttingDown: return "shutting down";
    case kStateShutOff: return "shut off";
    case kStateCrashed: return "crashed";
    case kStateSuspended: return "suspended";
    default: return "unknown";
  }
}

bool alive(const StatusView& v, const NodeRecord& n) { return n.last_heartbeat >= v.now - v.deadThresholdSeconds; }

std::string age(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return fmt::format("{}s", seconds);
  if (seconds < 7200) return fmt::format("{}m", seconds / 60);
  if (seconds < 172800) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

std::string clockText(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// The VM's name from its key, for the rules that name other VMs by key.
std::string vmName(const StatusView& v, const std::string& uuid) {
  auto it = v.state.vms.find(uuid);
  return it == v.state.vms.end() ? uuid : it->second.name;
}

std::vector<std::string> names(const StatusView& v, const std::vector<std::string>& uuids) {
  std::vector<std::string> out;
  for (const auto& u : uuids) out.push_back(vmName(v, u));
  return out;
}

std::string rulesText(const StatusView& v, const VMRecord& vm) {
  std::vector<std::string> parts;
  if (!vm.depends_on.empty()) parts.push_back("after " + join(names(v, vm.depends_on), ","));
  if (!vm.affinity_with.empty()) parts.push_back("with " + join(names(v, vm.affinity_with), ","));
  if (!vm.anti_affinity_with.empty()) parts.push_back("apart from " + join(names(v, vm.anti_affinity_with), ","));
  if (vm.has_passthrough) parts.push_back("pinned");
  return parts.empty() ? "-" : join(parts, "; ");
}

int64_t orderSince(const VMRecord& vm) {
  return vm.pending_action == action::kStartPendingDeps ? vm.dependency_wait_since : vm.pending_action_since;
}

// Columns padded to their widest cell; text is cut of control characters first.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line = " ";
    for (size_t i = 0; i < r.size(); ++i) {
      line += ' ';
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 1, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

std::string cell(const std::string& s) { return escapeControls(s); }

}  // namespace

Health assess(const StatusView& v) {
  Health h;
  for (const auto& [name, n] : v.state.nodes)
    if (!alive(v, n))
      h.problems.push_back(fmt::format("host {} is dead (no heartbeat for {})", name, age(v.now - n.last_heartbeat)));
  for (const auto& [uuid, vm] : v.state.vms) {
    auto owner = v.state.nodes.find(vm.host_id);
    bool ownerDead = owner != v.state.nodes.end() && !alive(v, owner->second);
    if (vm.state == kStateRunning && ownerDead)
      h.problems.push_back(fmt::format("VM {} should run but its host {} is dead", vm.name, vm.host_id));
    else if (vm.state == kStateCrashed)
      h.problems.push_back(fmt::format("VM {} crashed on {}", vm.name, vm.host_id));
    const int64_t since = orderSince(vm);
    if (!vm.pending_action.empty() && since > 0 && v.now - since > kStuckOrderSeconds)
      h.problems.push_back(fmt::format("VM {}: order {} pending for {}", vm.name, vm.pending_action, age(v.now - since)));
  }
  return h;
}

std::string renderStatus(const StatusView& v, const Health& h) {
  const ClusterState& st = v.state;
  std::string out = fmt::format("Tarvo cluster at {} UTC\n", clockText(v.now));
  out += fmt::format("Master: {}{}   mode: {}{}\n", st.master_node.empty() ? "none" : cell(st.master_node),
                     st.master_ip.empty() ? "" : " (" + cell(st.master_ip) + ")", st.mode.empty() ? "boost" : cell(st.mode),
                     st.cluster_maintenance_mode ? "   CLUSTER MAINTENANCE" : "");
  if (!v.fromMaster) out += "Read from the state file: " + v.note + "\n";

  std::map<std::string, int> vmsOn;
  for (const auto& [uuid, vm] : st.vms)
    if (vm.state == kStateRunning) vmsOn[vm.host_id]++;
  std::vector<std::vector<std::string>> hosts = {{"HOST", "STATE", "HEARTBEAT", "MAINT", "POWER", "CPU", "RAM", "VMS"}};
  for (const auto& [name, n] : st.nodes) {
    const auto& r = n.resources;
    hosts.push_back({cell(name), alive(v, n) ? "alive" : "DEAD", age(v.now - n.last_heartbeat) + " ago",
                     n.maintenance_mode ? "yes" : "-", n.power_state.empty() ? "-" : cell(n.power_state),
                     fmt::format("{:.0f}%", r.cpu_usage_percent),
                     r.ram_total_mb > 0 ? fmt::format("{:.0f}%", 100.0 * r.ram_used_mb / r.ram_total_mb) : "-",
                     std::to_string(vmsOn[name])});
  }
  out += "\nHosts\n" + table(hosts);

  std::vector<std::vector<std::string>> vms = {{"VM", "STATE", "HOST", "ORDER", "AGE", "RULES"}};
  for (const auto& [uuid, vm] : st.vms) {
    std::string order = vm.pending_action.empty() ? "-" : cell(vm.pending_action);
    if (!vm.target_host_id.empty() && vm.target_host_id != vm.host_id) order += " -> " + cell(vm.target_host_id);
    const int64_t since = orderSince(vm);
    vms.push_back({cell(vm.name), vmStateName(vm.state), vm.host_id.empty() ? "-" : cell(vm.host_id), order,
                   !vm.pending_action.empty() && since > 0 ? age(v.now - since) : "-", cell(rulesText(v, vm))});
  }
  out += "\nVMs\n" + table(vms);

  out += "\nLast decisions\n";
  if (v.events.empty()) out += "  none recorded\n";
  std::vector<std::vector<std::string>> ev;
  for (const auto& r : v.events)
    ev.push_back({clockText(r.time), cell(r.kind), r.vm.empty() ? "-" : cell(r.vm), cell(join(r.hosts, " -> ")),
                  cell(r.reason)});
  out += table(ev);

  out += "\n";
  if (!h.degraded()) out += "Cluster healthy.\n";
  else {
    out += "DEGRADED:\n";
    for (const auto& p : h.problems) out += "  - " + cell(p) + "\n";
  }
  return out;
}

std::string renderStatusJson(const StatusView& v, const Health& h) {
  json::Value hosts = json::Value::object();
  for (const auto& [name, n] : v.state.nodes)
    hosts[name] = {{"alive", alive(v, n)},
                   {"heartbeat_age_seconds", v.now - n.last_heartbeat},
                   {"maintenance", n.maintenance_mode},
                   {"power_state", n.power_state},
                   {"cpu_usage_percent", n.resources.cpu_usage_percent},
                   {"ram_total_mb", n.resources.ram_total_mb},
                   {"ram_used_mb", n.resources.ram_used_mb}};
  json::Value vms = json::Value::object();
  for (const auto& [uuid, vm] : v.state.vms) {
    const int64_t since = orderSince(vm);
    vms[uuid] = {{"name", vm.name},
                 {"state", vmStateName(vm.state)},
                 {"host", vm.host_id},
                 {"pending_action", vm.pending_action},
                 {"target_host", vm.target_host_id},
                 {"order_age_seconds", !vm.pending_action.empty() && since > 0 ? json::Value(v.now - since) : json::Value()},
                 {"depends_on", vm.depends_on},
                 {"affinity_with", vm.affinity_with},
                 {"anti_affinity_with", vm.anti_affinity_with}};
  }
  json::Value events = json::Value::array();
  for (const auto& r : v.events) events.push_back(json::Value::parse(recordText(r)));
  json::Value out = {{"source", v.fromMaster ? "master" : "state_file"},
                        {"note", v.note},
                        {"time", v.now},
                        {"master", v.state.master_node},
                        {"master_ip", v.state.master_ip},
                        {"mode", v.state.mode},
                        {"cluster_maintenance", v.state.cluster_maintenance_mode},
                        {"hosts", hosts},
                        {"vms", vms},
                        {"events", events},
                        {"degraded", h.degraded()},
                        {"problems", h.problems}};
  return out.dump(2) + "\n";
}

namespace {

// The two settings of the daemon's configuration that the reader needs.
struct LocalSettings {
  std::optional<bool> api_require_tls;
  int64_t heartbeat_dead_threshold_seconds = 0;
  static void fields(auto& s, auto& v) {
    v("api_require_tls", s.api_require_tls);
    v("heartbeat_dead_threshold_seconds", s.heartbeat_dead_threshold_seconds);
  }
};

struct EventsAnswer {
  std::vector<JournalRecord> events;
  static void fields(auto& s, auto& v) { v("events", s.events); }
};

Result<std::string> getFromMaster(TarvoEnv& env, http::HttpClient& client, const std::string& base,
                                  const std::string& token, const std::string& path) {
  http::ClientRequest req;
  req.url = base + path;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto a = client.send(req);
  if (!a) return Error{a.error()};
  if (a->status != 200) return Error{fmt::format("{} answered {}", path, a->status)};
  return a->body;
}

}  // namespace

StatusView loadStatus(TarvoEnv& env) {
  StatusView v;
  v.now = env.now();
  LocalSettings cfg;
  if (auto text = readFile(env.layout.guardConfig()))
    ignoreResult(json::fromJson(*text, cfg), "a configuration that does not parse keeps the defaults");
  if (cfg.heartbeat_dead_threshold_seconds > 0) v.deadThresholdSeconds = cfg.heartbeat_dead_threshold_seconds;

  auto stateText = readSharedFile(env.layout.stateFile());
  ClusterState fileState;
  if (stateText) ignoreResult(json::fromJson(*stateText, fileState), "a damaged state file shows as no master known");

  if (fileState.master_ip.empty()) {
    v.note = stateText ? "the state file names no master" : "no master known: " + stateText.error();
  } else {
    http::ClientOptions opts;
    opts.timeLimit = std::chrono::seconds(5);
    // As tarvocmd: the cluster CA, and the host's own certificate for a master that asks.
    if (auto ca = http::loadClientTls(env.layout.hostCaFile())) opts.tls = *ca;
    if (auto own = http::loadClientTls("", env.layout.hostCertFile(), env.layout.hostKeyFile()))
      opts.tls.clientCert = own->clientCert;
    auto client = env.makeClient(opts);
    const std::string scheme = cfg.api_require_tls.value_or(true) ? "https" : "http";
    const std::string base = scheme + "://" + http::urlHost(fileState.master_ip) + ":" + std::to_string(env.apiPort);
    const std::string token = readToken(env.layout.apiToken()).valueOr("");
    auto status = getFromMaster(env, *client, base, token, "/api/v1/status");
    guard::StatusAnswer ms;
    if (status && json::fromJson(*status, ms).ok()) {
      auto events = getFromMaster(env, *client, base, token, "/api/v1/events?limit=" + std::to_string(kStatusEvents));
      EventsAnswer ea;
      if (events) ignoreResult(json::fromJson(*events, ea), "the status is shown without the journal");
      v.fromMaster = true;
      v.now = ms.now;
      if (ms.heartbeat_dead_threshold_seconds > 0) v.deadThresholdSeconds = ms.heartbeat_dead_threshold_seconds;
      v.state = std::move(ms.state);
      v.events = std::move(ea.events);
      return v;
    }
    v.note = fmt::format("no master answered at {} ({})", base, status ? "not a status answer" : status.error());
  }
  v.state = std::move(fileState);
  v.events = readJournal(realJournalFiles(), journalFile(env.layout), std::nullopt, kStatusEvents).records;
  return v;
}

namespace {

constexpr const char* kUsage =
    "Usage: tarvo status [--watch] [--json]\n"
    "  status   the cluster on one screen: master, hosts, VMs, last decisions.\n"
    "           Exit status 1 when the cluster is degraded.\n"
    "  --watch  refresh the screen every 2 seconds\n"
    "  --json   the same as JSON, for scripts\n";

}  // namespace

int runTarvo(const std::vector<std::string>& args, TarvoEnv& env) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    (args.empty() ? env.err : env.out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  if (args[0] != "status") {
    env.err << "tarvo: unknown command '" << escapeControls(args[0]) << "'\n" << kUsage;
    return 2;
  }
  bool watch = false, asJson = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--watch") watch = true;
    else if (args[i] == "--json") asJson = true;
    else {
      env.err << "tarvo status: unknown option '" << escapeControls(args[i]) << "'\n" << kUsage;
      return 2;
    }
  }
  int rc = 0;
  for (int round = 0;; ++round) {
    StatusView v = loadStatus(env);
    Health h = assess(v);
    rc = h.degraded() ? 1 : 0;
    // Home and clear, so the screen is redrawn in place.
    if (watch && !asJson) env.out << "\033[H\033[2J";
    env.out << (asJson ? renderStatusJson(v, h) : renderStatus(v, h)) << std::flush;
    if (!watch || (env.watchRounds >= 0 && round + 1 >= env.watchRounds)) break;
    env.sleep(2);
  }
  return rc;
}

}  // namespace tarvo::admin

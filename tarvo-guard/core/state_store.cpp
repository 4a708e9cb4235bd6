#include "tarvo-guard/core/state_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

namespace {

struct CachedStateFields {
  json::Writer& w;
  json::MapCache<NodeRecord>& nodes;
  json::MapCache<VMRecord>& vms;
  StateText& out;

  template <typename T, typename... Opt>
  void operator()(std::string_view key, const T& v, Opt... opt) {
    if constexpr (std::is_same_v<T, std::map<std::string, NodeRecord>>) {
      w.key(key);
      nodes.write(w, v);
    } else if constexpr (std::is_same_v<T, std::map<std::string, VMRecord>>) {
      // Most of the file: written from where the cache keeps it, not copied.
      w.key(key);
      out.vms = vms.update(w, v);
      out.vmsAt = w.placeholder();
    } else {
      json::FieldWriter{w}(key, v, opt...);
    }
  }
};

}  // namespace

StateText StateStore::encodeStateText() {
  StateText out;
  json::Writer w(/*indent=*/true);
  w.reserve(lastSize_);
  w.beginObject();
  CachedStateFields fields{w, nodeText_, vmText_, out};
  ClusterState::fields(state, fields);
  w.endObject();
  lastSize_ = w.str().size();
  out.rest = w.take();
  return out;
}

std::string StateStore::encodeState() {
  StateText t = encodeStateText();
  t.rest.insert(t.vmsAt, t.vms);
  return std::move(t.rest);
}

Result<void> StateStore::flushStateToDisk() {
  // Two hosts writing the one temporary name at once could rename a mix of both into place.
  if (!holdsRole()) return Error{Code::kRoleLost, kRoleLost};
  const auto start = std::chrono::steady_clock::now();
  Result<void> written = writeStateFile();
  const std::string& err = written.error();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writeStats_.writes++;
  writeStats_.seconds.fetch_add(took);
  writeStats_.lastSeconds = took;
  if (!err.empty()) writeStats_.failures++;
  // Hosts take their orders from the file alone: while it cannot be written they act on
  // the state last saved. That is worth one alert per run of failures, however many
  // heartbeats and passes fail in it, beside the error line of each new reason.
  if (!err.empty() && lastWriteError_.empty())
    logf("[MASTER-ALERT] Unable to save cluster state: {}. Hosts act on the state last saved; the changes "
         "since stay in memory and are written with the next save that succeeds.",
         err);
  if (!err.empty() && err != lastWriteError_)
    logf("[STATE-ERROR] Unable to save cluster state: {}", err);
  else if (err.empty() && !lastWriteError_.empty())
    logLine("[STATE-ERROR] Cluster state saved again after failed writes");
  lastWriteError_ = err;
  if (err.empty()) orderWaits.written(state);
  return written;
}

Result<void> StateStore::writeStateFile() {
  const StateText text = encodeStateText();
  const std::string_view rest = text.rest;
  const std::string tmp = layout_.stateTmpFile();
  const std::string dst = layout_.stateFile();
  // One fixed temporary name: only the lock holder writes, and a stray file left by a
  // crash is simply replaced by the next write.
  PublishOptions opts;
  opts.mode = 0666;
  opts.tmpPath = tmp;
  return publishFile(dst, {rest.substr(0, text.vmsAt), text.vms, rest.substr(text.vmsAt)}, opts);
}

std::string damagedStateName(const std::string& stateFile, int64_t now,
                             const std::function<bool(const std::string&)>& taken) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::string base = fmt::format("{}.damaged-{:04}{:02}{:02}-{:02}{:02}{:02}", stateFile, tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string name = base;
  for (int i = 1; taken(name); ++i) name = fmt::format("{}-{}", base, i);
  return name;
}

void StateStore::loadStateFromDisk(int64_t now) {
  const std::string path = layout_.stateFile();
  // Read while mu is held: a FIFO, a device or a huge file here must not hold the new
  // master up, only count as damage.
  bool missing = false;
  Result<std::string> read = readSharedFile(path, kMaxStateFileBytes, &missing);
  std::optional<std::string> data;
  std::string damage;
  if (!read) {
    if (missing) return;  // a new cluster
    damage = read.error();
  } else {
    data = std::move(*read);
    // The reader merges in place: maps gain or replace entries, null maps are emptied,
    // wrongly typed values are skipped, invalid JSON changes nothing.
    json::ParseResult p = json::fromJson(*data, state);
    if (!p.ok()) damage = p.error;
  }
  if (damage.empty()) return;
  // A link under a candidate name counts as taken: the copy is never written through one.
  const std::string aside = damagedStateName(path, now, [](const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  });
  // A copy leaves the file in place for a master that takes over next, should this term
  // end before it writes; what cannot be read or copied (a full disk) is moved instead.
  std::string err = data ? writeFile(aside, *data, 0666, /*durable=*/true).error() : "unreadable";
  if (!err.empty()) {
    ::unlink(aside.c_str());
    err = ::rename(path.c_str(), aside.c_str()) == 0 ? "" : "rename: " + errnoText(errno);
  }
  if (!err.empty()) {
    logLine(fmt::format("[MASTER-ALERT] Cluster state file {} is damaged ({}) and could not be kept aside as {}: "
                        "{}. The state written from now on replaces it.",
                        path, damage, aside, err));
    return;
  }
  logLine(fmt::format("[MASTER-ALERT] Cluster state file {} is damaged ({}): kept aside as {}. The state written "
                      "from now on lacks what could not be read from it; restore it from there by hand.",
                      path, damage, aside));
}

MasterTerm beginTerm(const ClusterState& state, int64_t now, int64_t deadThresholdSeconds) {
  MasterTerm t{now, state.master_node};
  auto it = state.nodes.find(state.master_node);
  t.previousMasterSilent = it == state.nodes.end() || it->second.last_heartbeat < now - deadThresholdSeconds;
  return t;
}

StateFileRead readStateFile(const std::string& path) {
  StateFileRead r;
  auto data = readSharedFile(path, kMaxStateFileBytes);
  if (!data) {
    r.error = data.error();
    return r;
  }
  r.readable = true;
  json::ParseResult p = json::fromJson(*data, r.state);
  r.parsed = p.ok();
  r.error = p.error;
  return r;
}

}  // namespace tarvo::guard

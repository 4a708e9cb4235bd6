#include "tarvo-guard/core/state_store.hpp"

#include <cstdio>

#include "common/fileutil.hpp"
#include "common/json.hpp"

namespace tarvo::guard {

namespace {

struct CachedStateFields {
  json::Writer& w;
  json::MapCache<NodeRecord>& nodes;
  json::MapCache<VMRecord>& vms;

  template <typename T, typename... Opt>
  void operator()(std::string_view key, const T& v, Opt... opt) {
    if constexpr (std::is_same_v<T, std::map<std::string, NodeRecord>>) {
      w.key(key);
      nodes.write(w, v);
    } else if constexpr (std::is_same_v<T, std::map<std::string, VMRecord>>) {
      w.key(key);
      vms.write(w, v);
    } else {
      json::FieldWriter{w}(key, v, opt...);
    }
  }
};

}  // namespace

std::string StateStore::encodeState() {
  json::Writer w(/*indent=*/true);
  w.reserve(lastSize_);
  w.beginObject();
  CachedStateFields fields{w, nodeText_, vmText_};
  ClusterState::fields(state, fields);
  w.endObject();
  lastSize_ = w.str().size();
  return w.take();
}

std::string StateStore::flushStateToDisk() {
  const std::string data = encodeState();
  const std::string tmp = layout_.stateTmpFile();
  const std::string dst = layout_.stateFile();
  // One fixed temporary name: only the lock holder writes, and a stray file left by a
  // crash is simply replaced by the next write.
  if (std::string err = writeFile(tmp, data, 0666); !err.empty()) return err;
  if (std::rename(tmp.c_str(), dst.c_str()) != 0)
    return "rename " + tmp + " " + dst + ": " + errnoText(errno);
  return {};
}

void StateStore::loadStateFromDisk() {
  auto data = readFile(layout_.stateFile());
  if (!data) return;
  // The reader merges in place: maps gain or replace entries, null maps are emptied,
  // wrongly typed values are skipped, invalid JSON changes nothing. Errors are ignored.
  (void)json::fromJson(*data, state);
}

MasterTerm beginTerm(const ClusterState& state, int64_t now, int64_t deadThresholdSeconds) {
  MasterTerm t{now, state.master_node};
  auto it = state.nodes.find(state.master_node);
  t.previousMasterSilent = it == state.nodes.end() || it->second.last_heartbeat < now - deadThresholdSeconds;
  return t;
}

StateFileRead readStateFile(const std::string& path) {
  StateFileRead r;
  std::string err;
  auto data = readFile(path, &err);
  if (!data) {
    r.error = err;
    return r;
  }
  r.readable = true;
  json::ParseResult p = json::fromJson(*data, r.state);
  r.parsed = p.ok();
  r.error = p.error;
  return r;
}

}  // namespace tarvo::guard

#include "tarvo-guard/core/state_store.hpp"

#include <cstdio>

#include "common/fileutil.hpp"
#include "common/json.hpp"

namespace tarvo::guard {

std::string StateStore::flushStateToDisk() {
  const std::string data = json::toJson(state, /*indent=*/true);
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

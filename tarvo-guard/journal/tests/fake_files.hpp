#pragma once
// Journal files in memory, with a disk that can be made to refuse writes.

#include <map>
#include <string>

#include "tarvo-guard/journal/journal.hpp"

namespace tarvo::guard::journaltest {

class MemFiles : public JournalFiles {
 public:
  std::map<std::string, std::string> files;
  bool full = false;  // every write fails as on a full disk

  Result<void> append(const std::string& path, std::string_view data) override {
    if (full) return Error{"write " + path + ": No space left on device"};
    files[path] += data;
    return {};
  }
  int64_t size(const std::string& path) override {
    auto it = files.find(path);
    return it == files.end() ? -1 : static_cast<int64_t>(it->second.size());
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return Error{"rename: not found"};
    files[to] = std::move(it->second);
    files.erase(from);
    return {};
  }
  std::optional<std::string> tail(const std::string& path, size_t maxBytes) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    const std::string& s = it->second;
    return s.size() > maxBytes ? s.substr(s.size() - maxBytes) : s;
  }
  Result<void> replace(const std::string& path, const std::string& data) override {
    if (full) return Error{"write " + path + ": No space left on device"};
    files[path] = data;
    return {};
  }
};

}  // namespace tarvo::guard::journaltest

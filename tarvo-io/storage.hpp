#pragma once
// Files on storage: the listing, the copy and the walk that finds an appliance's disk.

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace tarvo::io {

struct StorageItem {
  std::string name;
  int64_t size = 0;
  std::string type = "file";
  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("size", s.size);
    v("type", s.type);
  }
};

// The listing's one output line (without its line feed): the JSON array of the
// directory's non-directory entries sorted by name, null when there is none, or
// {"error": "..."} when the directory cannot be read.
std::string storageListing(const std::string& dir);

// The largest regular file below dir, walked depth-first in lexical order, the first
// one found winning a tie; empty when there is none. *other is set to the first entry
// that is neither a regular file nor a directory (a link, a device), if any.
std::string findLargestFile(const std::string& dir, std::string* other = nullptr);

enum class CopyStage { None, Source, Destination, Data };

struct CopyError {
  CopyStage stage = CopyStage::None;
  std::string text;  // "open PATH: reason", "write PATH: reason"
  explicit operator bool() const { return stage != CopyStage::None; }
};

using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Copies src to a destination that must not exist yet, in bounded memory, leaving holes
// (and blocks of zeros) as holes, giving it src's mode bits and flushing it to disk. A
// destination left half-written by a failure is removed.
CopyError copyFileSparse(const std::string& src, const std::string& dst, const Progress& progress = {});

// Flushes a written file's data to disk.
Result<void> syncFile(const std::string& path);

}  // namespace tarvo::io

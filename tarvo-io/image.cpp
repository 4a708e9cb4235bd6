#include "tarvo-io/image.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/textfmt.hpp"

namespace tarvo::io {

namespace fs = std::filesystem;

namespace {

struct Extent {
  std::string filename;
  static void fields(auto& s, auto& v) { v("filename", s.filename); }
};

struct SpecificData {
  std::string data_file;
  std::vector<Extent> extents;
  static void fields(auto& s, auto& v) {
    v("data-file", s.data_file);
    v("extents", s.extents);
  }
};

struct Specific {
  std::string type;
  SpecificData data;
  static void fields(auto& s, auto& v) {
    v("type", s.type);
    v("data", s.data);
  }
};

struct QemuImgInfo {
  std::string format;
  int64_t virtual_size = 0;
  std::string backing_filename;
  std::string full_backing_filename;
  Specific format_specific;
  static void fields(auto& s, auto& v) {
    v("format", s.format);
    v("virtual-size", s.virtual_size);
    v("backing-filename", s.backing_filename);
    v("full-backing-filename", s.full_backing_filename);
    v("format-specific", s.format_specific);
  }
};

constexpr std::array kDiskFormats{"raw", "qcow2", "vmdk", "vdi", "vhdx", "vpc"};

bool inside(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end() && q != p.end();
}

}  // namespace

Result<ImageInfo> parseImageInfo(const std::string& text) {
  QemuImgInfo q;
  json::ParseResult r = json::fromJson(text, q);
  if (!r.ok()) return Error{Code::kInvalid, r.error};
  ImageInfo info;
  info.format = q.format;
  info.virtualSize = q.virtual_size;
  info.backingFile = q.backing_filename.empty() ? q.full_backing_filename : q.backing_filename;
  info.dataFile = q.format_specific.data.data_file;
  for (const auto& e : q.format_specific.data.extents) info.extents.push_back(e.filename);
  return info;
}

std::string imageRefusal(const ImageInfo& info, const std::string& allowedDir) {
  if (std::find(kDiskFormats.begin(), kDiskFormats.end(), info.format) == kDiskFormats.end())
    return "unsupported image format " + tarvo::quoted(info.format);
  if (!info.backingFile.empty()) return "image has a backing file " + tarvo::quoted(info.backingFile);
  if (!info.dataFile.empty()) return "image has an external data file " + tarvo::quoted(info.dataFile);

  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(allowedDir), ec);
  for (const auto& e : info.extents) {
    // A protocol prefix ("nbd:", "json:") would reach beyond files altogether.
    if (e.empty() || e.find(':') != std::string::npos) return "image extent " + tarvo::quoted(e) + " is not a plain file";
    fs::path real = fs::weakly_canonical(fs::absolute(e), ec);
    if (ec || !inside(real, dir) || !fs::is_regular_file(fs::symlink_status(real, ec)))
      return "image extent " + tarvo::quoted(e) + " is outside " + allowedDir;
  }
  return "";
}

namespace {

// The length of a progress line starting at i ("(d+.d+/100%)" after spaces or tabs, then
// an optional "\r" and "\n"), or 0.
size_t progressAt(const std::string& s, size_t i) {
  size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  if (j == s.size() || s[j] != '(') return 0;
  ++j;
  auto digits = [&] {
    size_t start = j;
    while (j < s.size() && asciiDigit(s[j])) ++j;
    return j > start;
  };
  if (!digits() || j == s.size() || s[j] != '.') return 0;
  ++j;
  if (!digits() || s.compare(j, 6, "/100%)") != 0) return 0;
  j += 6;
  if (j < s.size() && s[j] == '\r') ++j;
  if (j < s.size() && s[j] == '\n') ++j;
  return j - i;
}

}  // namespace

std::string withoutProgress(const std::string& out) {
  std::string kept;
  kept.reserve(out.size());
  size_t i = 0;
  while (i < out.size()) {
    if (size_t n = progressAt(out, i)) {
      i += n;
      continue;
    }
    // No match starts inside a run of blanks either (each reaches the same text after
    // it), so the run is kept whole and long blank output stays linear.
    size_t next = i + 1;
    if (out[i] == ' ' || out[i] == '\t')
      while (next < out.size() && (out[next] == ' ' || out[next] == '\t')) ++next;
    kept.append(out, i, next - i);
    i = next;
  }
  return kept;
}

}  // namespace tarvo::io

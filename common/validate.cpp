#include "common/validate.hpp"

#include <algorithm>

namespace tarvo::validate {

namespace {

constexpr size_t kMaxFileName = 255;
constexpr size_t kMaxUserName = 32;
constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ less the terminating NUL

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<void> vmName(std::string_view name) {
  if (name.empty()) return Error{"VM name is empty"};
  if (name == "." || name == "..") return Error{"VM name must not be \".\" or \"..\""};
  if (name.find('/') != std::string_view::npos) return Error{"VM name must not contain \"/\""};
  if (name.find('\0') != std::string_view::npos) return Error{"VM name must not contain a NUL character"};
  if (name.size() + 4 > kMaxFileName) return Error{"VM name is too long (at most 251 bytes)"};
  return {};
}

bool hostAddress(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return asciiAlnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; });
}

bool userName(std::string_view name) {
  if (name.ends_with('$')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxUserName || name[0] == '-' || name == "." || name == "..") return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return asciiAlnum(c) || c == '_' || c == '.' || c == '-'; }))
    return false;
  return !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sudoersAliasName(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

Result<void> interfaceName(std::string_view name) {
  if (name.empty()) return Error{"the name is empty"};
  if (name.size() > kMaxInterfaceName) return Error{"the name is longer than 15 bytes"};
  if (name == "." || name == "..") return Error{"the name must not be \".\" or \"..\""};
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':') return Error{"the name must not contain \"/\" or \":\""};
    if (u <= ' ' || u == 0x7f) return Error{"the name must not contain blanks or control characters"};
  }
  return {};
}

Result<void> connectionName(std::string_view name) {
  if (auto r = interfaceName(name); !r) return r;
  for (std::string_view keyword : {"id", "uuid", "path", "apath"})
    if (name == keyword) return Error{"the name is an nmcli keyword"};
  if (name[0] == '-') return Error{"the name must not start with \"-\""};
  return {};
}

Result<void> decimalInRange(std::string_view text, long lo, long hi) {
  Error range{"it must be a number from " + std::to_string(lo) + " to " + std::to_string(hi)};
  if (text.empty() || text.size() > 18) return range;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return range;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return range;
  return {};
}

bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace tarvo::validate

#include "tarvonet/names.hpp"

#include <array>

namespace tarvo::net {

namespace {
constexpr size_t kIfNameMax = 15;  // IFNAMSIZ less the terminating NUL
}

std::string checkInterfaceName(std::string_view name) {
  if (name.empty()) return "il nome e' vuoto";
  if (name.size() > kIfNameMax) return "il nome supera i 15 byte";
  if (name == "." || name == "..") return "il nome non puo' essere \".\" o \"..\"";
  for (unsigned char c : name) {
    if (c == '/' || c == ':') return "il nome non puo' contenere \"/\" o \":\"";
    if (c <= ' ' || c == 0x7f) return "il nome non puo' contenere spazi o caratteri di controllo";
  }
  return {};
}

std::string checkConnectionName(std::string_view name) {
  if (std::string e = checkInterfaceName(name); !e.empty()) return e;
  static constexpr std::array<std::string_view, 4> kKeywords{"id", "uuid", "path", "apath"};
  for (auto k : kKeywords)
    if (name == k) return "il nome coincide con una parola chiave di nmcli";
  if (name[0] == '-') return "il nome non puo' iniziare con \"-\"";
  return {};
}

std::string checkNumber(std::string_view text, long lo, long hi) {
  const std::string range = "deve essere un numero tra " + std::to_string(lo) + " e " + std::to_string(hi);
  if (text.empty() || text.size() > 9) return range;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return range;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return range;
  return {};
}

}  // namespace tarvo::net

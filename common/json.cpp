#include "common/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "common/textfmt.hpp"

namespace tarvo::json {

void Writer::newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline();
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  counts_.push_back(0);
}

void Writer::close(char c) {
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_.push_back(c);
}

namespace {

// Plain printable ASCII needs no escaping and no UTF-8 repair: the common case, copied
// straight into the output.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool plainAscii(std::string_view s) {
  for (unsigned char c : s)
    if (!kPlain[c]) return false;
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  if (plainAscii(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out += quote(s);
  }
}

}  // namespace

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t n) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::number(double d) {
  beforeValue();
  out_ += formatNumber(d);
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view text) {
  beforeValue();
  out_ += text;
}

void Writer::member(std::string_view text) {
  beforeValue();
  out_ += text;
}

std::string quote(std::string_view input) {
  static const char* hex = "0123456789abcdef";
  // Bytes that need a look of their own; runs of the others are copied whole, which
  // keeps large texts (log tails) cheap.
  static const auto special = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (unsigned char c : std::string_view("\"\\<>&\xE2")) t[c] = true;
    return t;
  }();
  const std::string s = validUtf8(input);
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && !special[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    if (run == s.size()) break;
    i = run;
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return "0";  // JSON has no NaN or infinity
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as the usual shortest form writes it
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

const char* typeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

static bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), key)) return &*i;
  return nullptr;
}

}  // namespace tarvo::json

#pragma once
// The one JSON convention of the system.
//
// Records describe their fields once, in declaration order, with a static
// `fields(self, visitor)` function; the writer and the reader below both walk it:
//
//   struct Pair {
//     std::string name;
//     int64_t count = 0;
//     static void fields(auto& self, auto& v) {
//       v("name", self.name);
//       v("count", self.count, json::omitEmpty);
//     }
//   };
//
// Writing: fields in that order, maps sorted by key, empty vectors as null (they are
// built by appending), <, > and & escaped as \u003c \u003e \u0026, invalid UTF-8 as
// U+FFFD, numbers in their shortest exact form, compact or indented by two blanks.
//
// Reading: keys match fields without regard to case, unknown keys are ignored, null
// leaves scalars untouched and empties maps and vectors, a value of the wrong type is
// skipped and remembered as the first error while the rest is applied; a text that is
// not valid JSON changes nothing.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvo::json {

// A free-form document (a journal record's inputs, say): what is not one of the system's
// own records.
using Value = nlohmann::json;

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}
  // A writer for text that will be inserted with raw() right after a key, or with
  // member() as a whole member, at `depth`: its text is indented as it would be in place.
  static Writer nested(bool indent, size_t depth) {
    Writer w(indent);
    w.counts_.assign(depth, 1);
    w.afterKey_ = true;
    return w;
  }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void integer(int64_t n);
  void number(double d);
  void null();
  // Pre-encoded JSON text inserted as one value.
  void raw(std::string_view text);
  // Pre-encoded "key": value text inserted as one member of the open object.
  void member(std::string_view text);
  // One value whose text the caller puts in at the returned offset of str(), so that a
  // large text kept elsewhere need not be copied in.
  size_t placeholder() {
    beforeValue();
    return out_.size();
  }

  void reserve(size_t n) { out_.reserve(n); }
  bool indented() const { return indent_; }
  size_t depth() const { return counts_.size(); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();

  bool indent_;
  std::string out_;
  std::vector<int> counts_;  // members written so far, per open container
  bool afterKey_ = false;
};

std::string quote(std::string_view s);
std::string formatNumber(double d);

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}

template <typename T>
void write(Writer& w, const T& v);

struct FieldWriter {
  Writer& w;
  template <typename T>
  void operator()(std::string_view key, const T& v) {
    w.key(key);
    write(w, v);
  }
  template <typename T>
  void operator()(std::string_view key, const T& v, OmitEmpty) {
    if (isEmpty(v)) return;
    (*this)(key, v);
  }
};

template <typename T>
void write(Writer& w, const T& v) {
  // First: a parsed document also looks like a string, a map and a list.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.raw(v.dump());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value()) write(w, *v);
    else w.null();
  } else if constexpr (requires { typename T::mapped_type; v.begin()->first; }) {
    w.beginObject();  // std::map iterates in byte order of its keys
    for (const auto& [k, val] : v) {
      w.key(k);
      write(w, val);
    }
    w.endObject();
  } else if constexpr (requires { v.begin(); v.size(); typename T::value_type; }) {
    if (v.empty()) {
      w.null();
      return;
    }
    w.beginArray();
    for (const auto& item : v) write(w, item);
    w.endArray();
  } else {
    w.beginObject();
    FieldWriter fw{w};
    T::fields(v, fw);
    w.endObject();
  }
}

template <typename T>
std::string toJson(const T& v, bool indent = false) {
  // Large documents (the cluster state) are written over and over at about the same
  // size: starting at the last size spares the copies of a growing buffer.
  static thread_local size_t lastSize = 0;
  Writer w(indent);
  w.reserve(lastSize);
  write(w, v);
  lastSize = w.str().size();
  return w.take();
}

// Remembers the encoded text of a large map that is written again and again with few
// changes (the cluster state): only changed entries are encoded again, and the text of
// the whole map is rebuilt only when one of them changed. An entry is reused when it
// compares equal to the value it was encoded from. Written at another depth or
// indentation, the cache starts over.
template <typename V>
class MapCache {
 public:
  // The text of m as the value that w (right after a key) expects; valid until the next
  // call. A caller that keeps its output in parts can write it without copying it.
  const std::string& update(const Writer& w, const std::map<std::string, V>& m) {
    if (w.indented() != indent_ || w.depth() + 1 != depth_) {
      entries_.clear();
      built_ = false;
      indent_ = w.indented();
      depth_ = w.depth() + 1;
    }
    // built_ is cleared before anything changes, so a call cut short by an exception
    // leaves the next one to rebuild the text.
    // The cache is kept in the map's order, so an unchanged key set costs one key
    // comparison per entry and no tree walk of its own.
    size_t i = 0;
    for (const auto& [k, val] : m) {
      if (i >= entries_.size() || entries_[i].key != k) {
        built_ = false;
        realign(m);
      }
      Entry& e = entries_[i++];
      if (!e.encoded || !(e.value == val)) {
        built_ = false;
        Writer sub = Writer::nested(indent_, depth_);
        sub.key(k);
        json::write(sub, val);
        e.fresh = sub.take();
        e.value = val;
        e.encoded = true;
      }
    }
    if (i != entries_.size()) {
      built_ = false;
      entries_.resize(i);
    }
    if (!built_) rebuild();
    return text_;
  }

  void write(Writer& w, const std::map<std::string, V>& m) { w.raw(update(w, m)); }

 private:
  struct Entry {
    std::string key;
    V value{};
    std::string fresh;        // "key": value encoded by this update, until the rebuild
    size_t off = 0, len = 0;  // where "key": value stands in text_
    bool encoded = false;
  };

  void rebuild() {
    // Kept for long at exactly its size: no slack from a growing buffer.
    const size_t perMember = indent_ ? 2 + 2 * depth_ : 1;  // ",", newline, indentation
    size_t size = 2 + perMember;
    for (const Entry& e : entries_) size += perMember + (e.fresh.empty() ? e.len : e.fresh.size());
    Writer sub = Writer::nested(indent_, depth_ - 1);
    sub.reserve(size);
    sub.beginObject();
    for (Entry& e : entries_) {
      const std::string_view t = e.fresh.empty() ? std::string_view(text_).substr(e.off, e.len) : e.fresh;
      sub.member(t);
      e.len = t.size();
      e.off = sub.str().size() - e.len;
      std::string().swap(e.fresh);  // an assignment would keep its buffer
    }
    sub.endObject();
    text_ = sub.take();
    built_ = true;
  }

  // One entry per key of m, in its order, each keeping what was cached for its key.
  void realign(const std::map<std::string, V>& m) {
    std::vector<Entry> next;
    next.reserve(m.size());
    auto old = entries_.begin();
    for (const auto& [k, val] : m) {
      while (old != entries_.end() && old->key < k) ++old;
      if (old != entries_.end() && old->key == k) {
        next.push_back(std::move(*old++));
      } else {
        next.emplace_back().key = k;
      }
    }
    entries_ = std::move(next);
  }

  std::vector<Entry> entries_;
  std::string text_;    // the whole map as written last: {"key": value, ...}
  bool built_ = false;  // text_ holds every entry as cached
  bool indent_ = false;
  size_t depth_ = 0;
};

// A vector written as [] rather than null when empty.
template <typename T>
std::string toJsonArray(const std::vector<T>& v, bool indent = false) {
  if (!v.empty()) return toJson(v, indent);
  return "[]";
}

// ---------------------------------------------------------------- reading

struct ReadErrors {
  std::string first;  // empty when every value had the right type
  void add(std::string msg) {
    if (first.empty()) first = std::move(msg);
  }
};

const char* typeName(const nlohmann::json& j);
// The member of obj named key, matched exactly first, then without regard to case.
const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key);

template <typename T>
void read(const nlohmann::json& j, T& out, ReadErrors& errs, std::string_view where);
template <typename T>
void readPlain(const nlohmann::json& j, T& out, ReadErrors& errs, std::string_view where);

struct FieldReader {
  const nlohmann::json& obj;
  ReadErrors& errs;
  template <typename T>
  void operator()(std::string_view key, T& v, OmitEmpty = {}) {
    if (const nlohmann::json* j = findKey(obj, key)) read(*j, v, errs, key);
  }
};

template <typename T>
void read(const nlohmann::json& j, T& out, ReadErrors& errs, std::string_view where) {
  if constexpr (requires { out.has_value(); out.reset(); }) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    ReadErrors local;
    read(j, inner, local, where);
    if (local.first.empty()) out = inner;
    else errs.add(local.first);
  } else {
    readPlain(j, out, errs, where);
  }
}

template <typename T>
void readPlain(const nlohmann::json& j, T& out, ReadErrors& errs, std::string_view where) {
  auto mismatch = [&](const char* want) {
    errs.add("cannot unmarshal " + std::string(typeName(j)) + " into field " + std::string(where) +
             " of type " + want);
  };
  if (j.is_null()) {
    if constexpr (requires { out.clear(); } && !std::is_convertible_v<T, std::string_view>) out.clear();
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) out = j.get<bool>();
    else mismatch("bool");
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      int64_t n = j.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<int64_t>(std::numeric_limits<T>::max()))
        mismatch("int");
      else out = static_cast<T>(n);
    } else if (j.is_number_unsigned()) {
      uint64_t n = j.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) mismatch("int");
      else out = static_cast<T>(n);
    } else {
      mismatch("int64");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number()) out = j.get<double>();
    else mismatch("float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) out = j.get<std::string>();
    else mismatch("string");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (requires { typename T::mapped_type; out.emplace(std::string(), typename T::mapped_type{}); }) {
    if (!j.is_object()) {
      mismatch("map");
      return;
    }
    for (const auto& [k, val] : j.items()) {
      typename T::mapped_type item{};
      ReadErrors local;
      read(val, item, local, k);
      if (!local.first.empty()) {
        errs.add(local.first);
        // A record with one bad field still takes its other fields; an entry that is not
        // even an object keeps whatever was there before.
        if (!val.is_object()) continue;
      }
      out.insert_or_assign(k, std::move(item));
    }
  } else if constexpr (requires { out.push_back(typename T::value_type{}); }) {
    if (!j.is_array()) {
      mismatch("array");
      return;
    }
    out.clear();
    for (const auto& val : j) {
      typename T::value_type item{};
      read(val, item, errs, where);
      out.push_back(std::move(item));
    }
  } else {
    if (!j.is_object()) {
      mismatch("object");
      return;
    }
    FieldReader fr{j, errs};
    T::fields(out, fr);
  }
}

struct [[nodiscard]] ParseResult {
  bool syntaxOk = false;  // false: out was not touched
  std::string error;      // syntax error or the first type error; empty on full success
  bool ok() const { return syntaxOk && error.empty(); }
};

// Parses text and merges it into out (see the rules at the top).
template <typename T>
ParseResult fromJson(std::string_view text, T& out) {
  ParseResult r;
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    r.error = text.empty() ? "unexpected end of JSON input" : "invalid JSON";
    return r;
  }
  r.syntaxOk = true;
  ReadErrors errs;
  read(j, out, errs, "value");
  r.error = errs.first;
  return r;
}

}  // namespace tarvo::json

// Bounded tails of the daemon's and the VMs' log files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/http/error_body.hpp"
#include "common/json.hpp"
#include <fmt/format.h>
#include "tarvo-boot/handlers.hpp"

namespace tarvo::boot {

namespace {

struct LogResponse {
  std::string path;
  int64_t requestedLines = 0;
  bool truncated = false;
  std::string content;
  static void fields(auto& s, auto& v) {
    v("path", s.path);
    v("requested_lines", s.requestedLines);
    v("truncated", s.truncated);
    v("content", s.content);
  }
};

struct GuardLogSetting {
  std::string logFilePath;
  static void fields(auto& s, auto& v) { v("log_file_path", s.logFilePath); }
};

void writeLogResponse(http::Response& res, const std::string& path, int64_t lines, const Tail& tail) {
  // Our writer cannot fail (invalid UTF-8 becomes U+FFFD), so the serialization error
  // answer has no path here.
  http::jsonReply(res, 200, json::toJson(LogResponse{path, lines, tail.truncated, tail.content}));
}

// Lexical clean of an absolute path: no ".", "..", empty or trailing elements.
std::string cleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

int64_t parseLinesParam(const http::Request& req) {
  // A decimal integer with an optional sign; anything else, or a value below 1, is the default.
  const std::string v = req.query("lines");
  std::string_view s = v;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultLogLines;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || negative || n <= 0) return kDefaultLogLines;
  return std::min(n, kMaxLogLines);
}

std::string resolveGuardLogPath(const Layout& layout) {
  if (auto text = readFile(layout.guardConfig())) {
    GuardLogSetting s;
    if (json::fromJson(*text, s).ok() && !s.logFilePath.empty()) return s.logFilePath;
  }
  return layout.guardLogFile;
}

TailResult tailFile(const std::string& path, int64_t n) {
  auto failed = [&](const char* op) {
    const int e = errno;
    return errnoError(e, std::string(op) + " " + path + ": " + errnoText(e));
  };
  Tail r;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed("open");
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return failed("stat");
  const bool partial = st.st_size > kTailWindowBytes;
  if (partial && ::lseek(fd.fd, st.st_size - kTailWindowBytes, SEEK_SET) < 0) return failed("seek");
  // One buffer of the window's size, read into in place: no regrowth, no second copy.
  std::string text(static_cast<size_t>(partial ? kTailWindowBytes : st.st_size), '\0');
  size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() + 65536);  // the file grew meanwhile
    ssize_t got = ::read(fd.fd, text.data() + have, text.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed("read");
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  fd.reset();
  text.resize(have);

  // The text is cut into pieces at line feeds (a final line feed leaves an empty last
  // piece), and the last n pieces are kept; a partial read drops its first piece, which
  // may start mid-line. Found from the end: the n-th line feed from the end starts them.
  size_t begin = text.size(), scan = text.size();
  int64_t found = 0;
  while (found < n && scan > 0) {
    size_t nl = text.rfind('\n', scan - 1);
    if (nl == std::string::npos) break;
    ++found;
    begin = nl + 1;
    scan = nl;
  }
  if (found == n) {
    r.truncated = true;  // n pieces of more than n (or of a partial read)
  } else if (partial) {
    size_t nl = text.find('\n');
    begin = nl == std::string::npos ? text.size() : nl + 1;
    r.truncated = true;
  } else {
    begin = 0;
    r.truncated = false;
  }
  text.erase(0, begin);
  r.content = std::move(text);
  return r;
}

bool validVmName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

void handleLogGuard(const BootContext& ctx, const http::Request& req, http::Response& res) {
  const int64_t lines = parseLinesParam(req);
  const std::string path = resolveGuardLogPath(ctx.layout);
  TailResult tail = tailFile(path, lines);
  if (!tail) {
    http::errorReply(res, 500, http::errorBody(fmt::format("impossibile leggere {}: {}", path, tail.error())));
    return;
  }
  writeLogResponse(res, path, lines, *tail);
}

void handleLogVM(const BootContext& ctx, const http::Request& req, http::Response& res) {
  const std::string name = req.query("name");
  if (name.empty()) {
    http::errorReply(res, 400, R"({"error": "parametro 'name' mancante"})");
    return;
  }
  if (!validVmName(name)) {
    http::errorReply(res, 400, R"({"error": "nome VM non valido"})");
    return;
  }
  const std::string dir = cleanPath(ctx.layout.libvirtQemuLogDir);
  const std::string path = cleanPath(dir + "/" + name + ".log");
  if (!path.starts_with(dir + "/")) {
    http::errorReply(res, 400, R"({"error": "percorso non valido"})");
    return;
  }
  const int64_t lines = parseLinesParam(req);
  TailResult tail = tailFile(path, lines);
  if (!tail) {
    http::errorReply(res, 404,
                     http::errorBody(fmt::format("log non trovato per la VM '{}': {}", name, tail.error())));
    return;
  }
  writeLogResponse(res, path, lines, *tail);
}

void handleLogVMList(const BootContext& ctx, const http::Request&, http::Response& res) {
  // An unreadable or missing directory lists nothing, like a glob that matches nothing.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(ctx.layout.libvirtQemuLogDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.ends_with(".log")) names.emplace_back(n.substr(0, n.size() - 4));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a + ".log" < b + ".log";  // order of the file names, as the listing gives them
  });
  json::Writer w;
  w.beginObject();
  w.key("vms");
  w.beginArray();
  for (const auto& n : names) w.string(n);
  w.endArray();
  w.endObject();
  http::jsonReply(res, 200, w.take());
}

}  // namespace tarvo::boot

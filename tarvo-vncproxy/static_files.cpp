#include "tarvo-vncproxy/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <vector>

#include "common/ascii.hpp"
#include "common/fd.hpp"
#include "common/http/error_status.hpp"

namespace tarvo::vncproxy {

namespace {

std::string lowerExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return asciiLower(base.substr(dot));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string urlEscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Real path of p, or "" when it does not resolve.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void redirect(http::Response& res, const std::string& location) {
  res.status = 301;
  res.setHeader("Location", location);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
}

std::string queryOf(const http::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q);
}

struct Range {
  uint64_t start, length;
};

// One "bytes=" range against size; nullopt when the header is absent, not a single
// range, or malformed (the whole file is then sent). unsatisfiable is set for ranges that
// lie past the end.
std::optional<Range> parseRange(std::string_view h, uint64_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, uint64_t* v) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    *v = std::strtoull(std::string(s).c_str(), nullptr, 10);
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, &y)) return std::nullopt;
    if (y == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    y = std::min(y, size);
    return Range{size - y, y};
  }
  if (!num(a, &x)) return std::nullopt;
  if (x >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) return Range{x, size - x};
  if (!num(b, &y) || y < x) return std::nullopt;
  y = std::min(y, size - 1);
  return Range{x, y - x + 1};
}

void serveFile(const std::string& path, const struct stat& st, const http::Request& req, http::Response& res) {
  // A FIFO would block the open itself; the checks after it cover a file swapped since.
  if (!S_ISREG(st.st_mode)) return http::errorReply(res, 404, "404 page not found");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat fst{};
  if (!fd.valid() || ::fstat(fd.fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    // A file that cannot be served is not there, unless it is there and forbidden.
    const bool forbidden = !fd.valid() && codeFromErrno(errno) == Code::kPermission;
    const Code code = forbidden ? Code::kPermission : Code::kNotFound;
    http::errorReply(res, http::statusFor(code), forbidden ? "403 Forbidden" : "404 page not found");
    return;
  }
  auto body = std::make_shared<http::FileBody>(fd.release(), 0, static_cast<uint64_t>(fst.st_size));
  int64_t mtime = fst.st_mtim.tv_sec;
  res.setHeader("Last-Modified", formatHttpDate(mtime));
  res.setHeader("Accept-Ranges", "bytes");
  std::string ims = req.header("If-Modified-Since");
  if ((req.method == "GET" || req.method == "HEAD") && !ims.empty() && req.header("If-None-Match").empty()) {
    if (auto since = parseHttpDate(ims); since && mtime <= *since) {
      res.status = 304;
      return;
    }
  }
  res.setHeader("Content-Type", contentTypeFor(path));
  bool unsatisfiable = false;
  uint64_t size = body->length;
  auto range = parseRange(req.header("Range"), size, &unsatisfiable);
  if (unsatisfiable) {
    res.setHeader("Content-Range", "bytes */" + std::to_string(size));
    http::errorReply(res, 416, "invalid range: failed to overlap");
    return;
  }
  res.status = 200;
  if (range) {
    res.status = 206;
    res.setHeader("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                       std::to_string(range->start + range->length - 1) + "/" + std::to_string(size));
    body->offset = range->start;
    body->length = range->length;
  }
  res.file = std::move(body);
}

void listDirectory(const std::string& dir, http::Response& res) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    http::errorReply(res, 500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string html = "<pre>\n";
  for (const auto& n : names) html += "<a href=\"" + htmlEscape(urlEscapePathSegment(n)) + "\">" + htmlEscape(n) + "</a>\n";
  html += "</pre>\n";
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(html);
}

}  // namespace

std::string contentTypeFor(std::string_view fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},   {".gif", "image/gif"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},                {".wasm", "application/wasm"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},    {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},                  {".mp3", "audio/mpeg"},
      {".map", "application/json"},           {".pdf", "application/pdf"},
  };
  std::string ext = lowerExtension(fileName);
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (const char* f : kForms) {
    struct tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

std::optional<std::string> cleanRequestPath(std::string_view escaped) {
  std::string out = percentDecode(escaped);
  if (out.find('\0') != std::string::npos) return std::nullopt;
  size_t start = 0;
  while (start <= out.size()) {
    size_t slash = out.find('/', start);
    std::string_view seg = std::string_view(out).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

void serveStatic(const std::string& root, const std::string& prefix, const http::Request& req, http::Response& res) {
  if (req.path.compare(0, prefix.size(), prefix) != 0) return http::errorReply(res, 404, "404 page not found");
  std::string_view rest = std::string_view(req.path).substr(prefix.size());
  if (rest.empty()) return redirect(res, prefix + "/" + queryOf(req));
  if (rest[0] != '/') return http::errorReply(res, 404, "404 page not found");
  auto clean = cleanRequestPath(rest);
  if (!clean) return http::errorReply(res, 400, "invalid URL path");
  const std::string& rel = *clean;

  std::string realRoot = realPath(root);
  if (realRoot.empty()) return http::errorReply(res, 404, "404 page not found");
  std::string target = realPath(root + rel);
  // Links are followed only while they stay inside the root.
  if (target.empty() || !within(target, realRoot)) return http::errorReply(res, 404, "404 page not found");

  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return http::errorReply(res, 404, "404 page not found");

  if (rel.size() >= 11 && rel.compare(rel.size() - 11, 11, "/index.html") == 0)
    // Built from the decoded path: the raw one may spell the name with escapes.
    return redirect(res, prefix + urlEscapePathSegment(rel.substr(0, rel.size() - 10)) + queryOf(req));
  if (S_ISDIR(st.st_mode)) {
    if (rel.back() != '/') return redirect(res, req.path + "/" + queryOf(req));
    std::string index = target + "/index.html";
    struct stat ist{};
    std::string realIndex = realPath(index);
    if (!realIndex.empty() && within(realIndex, realRoot) && ::stat(realIndex.c_str(), &ist) == 0 &&
        S_ISREG(ist.st_mode))
      return serveFile(realIndex, ist, req, res);
    return listDirectory(target, res);
  }
  if (rel.back() == '/') return http::errorReply(res, 404, "404 page not found");
  serveFile(target, st, req, res);
}

}  // namespace tarvo::vncproxy

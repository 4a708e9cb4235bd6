#include "common/http/message.hpp"

#include <ctime>

#include "common/ascii.hpp"

namespace tarvo::http {

namespace {

// Finds the first value of a query parameter; returns false when absent.
bool findQuery(const std::string& target, std::string_view name, std::string* value) {
  size_t q = target.find('?');
  if (q == std::string::npos) return false;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq), true);
    if (key != name) continue;
    if (value) *value = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1), true);
    return true;
  }
  return false;
}

}  // namespace

std::string formatHttpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return v;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return true;
  return false;
}

std::string Request::query(std::string_view name) const {
  std::string v;
  findQuery(target, name, &v);
  return v;
}

bool Request::hasQuery(std::string_view name) const { return findQuery(target, name, nullptr); }

void Response::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return v;
  return {};
}

void errorReply(Response& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
}

void jsonReply(Response& res, int status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace tarvo::http

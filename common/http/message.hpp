#pragma once
// One HTTP request/answer model shared by every service. Handlers are plain functions of
// a Request to a Response, so they are tested without sockets; the server frame
// (server.hpp) adapts them to the wire.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.hpp"

namespace tarvo::http {

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path plus query
  std::string path;        // target without the query, not decoded
  std::string body;
  std::string remoteAddr;  // "ip:port" of the client
  std::vector<std::pair<std::string, std::string>> headers;

  // First header of that name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

// A body sent from an open file a piece at a time as it is written, so large files are
// never held whole in memory. Owns the descriptor.
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds.
std::string formatHttpDate(int64_t unixSeconds);

struct FileBody {
  FileBody(int f, uint64_t offset, uint64_t length) : fd(f), offset(offset), length(length) {}
  Fd fd;
  uint64_t offset;
  uint64_t length;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body comes from this file instead of `body`.
  std::shared_ptr<const FileBody> file;
  // When no Content-Type is set, the frame labels a non-empty body
  // "text/plain; charset=utf-8".

  void setHeader(std::string name, std::string value);  // replaces an existing one
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// A check of a request's head (its body is empty) made before the body is read, so a
// refused client never gets to send one. True when it refused, with res filled in.
using HeadCheck = std::function<bool(const Request& head, Response& res)>;

// The error reply of every service: status, text/plain, nosniff, message plus line feed.
// Headers set earlier (CORS) stay.
void errorReply(Response& res, int status, std::string_view message);

// Status text used by the plain replies ("Method Not Allowed", "Bad Request", ...).
const char* statusText(int status);

// errorReply with the status's own text ("Method Not Allowed" for 405, ...).
inline void plainError(Response& res, int status) { errorReply(res, status, statusText(status)); }

// JSON answer with "Content-Type: application/json".
void jsonReply(Response& res, int status, std::string body);

}  // namespace tarvo::http

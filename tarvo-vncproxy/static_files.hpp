#pragma once
// The browser client's files, served from one directory and nothing outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.hpp"

namespace tarvo::vncproxy {

// "text/javascript; charset=utf-8" for ".js", ... ; "application/octet-stream" when unknown.
std::string contentTypeFor(std::string_view fileName);

// Unix seconds of an HTTP date (the three forms HTTP/1.1 allows), or nullopt.
std::optional<int64_t> parseHttpDate(std::string_view text);
using http::formatHttpDate;

// The path below the root that a request path names after the prefix is removed: one
// percent-decoding; nullopt when the result holds NUL or a ".." segment.
std::optional<std::string> cleanRequestPath(std::string_view escapedRest);

// Serves req.path (which starts with prefix) from root. "prefix" alone redirects to
// "prefix/". Files are answered with a FileBody, never read into memory.
void serveStatic(const std::string& root, const std::string& prefix, const http::Request& req, http::Response& res);

}  // namespace tarvo::vncproxy

#pragma once
// The JSON error texts the services put in their error replies: {"error": "<message>"}.

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvo::http {

// text as the inside of a JSON string, escaped only where JSON requires it (quote,
// backslash, control characters), so ordinary text comes out byte for byte.
inline std::string jsonStringContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// {"error": "<message>"}, for errorReply.
inline std::string errorBody(std::string_view message) {
  return "{\"error\": \"" + jsonStringContent(message) + "\"}";
}

}  // namespace tarvo::http

#pragma once
// Renders values the way the log and error messages print them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

inline const char* boolText(bool v) { return v ? "true" : "false"; }

// 600 -> "10m0s", 45 -> "45s", 3600 -> "1h0m0s", 0 -> "0s".
std::string durationText(int64_t seconds);

// ["a","b"] -> "[a b]"; empty -> "[]".
std::string listText(const std::vector<std::string>& items);

// Double-quoted with escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view s);

// "%.1f"
std::string oneDecimal(double v);

std::string trimSpace(std::string_view s);

// Control characters (C0, DEL and the C1 range) as escapes: \n, \r, \t, \xHH and \u00HH.
// Text from outside (names from heartbeats and requests, command output) then never
// starts a line of its own or drives a terminal. Everything else is left as it is.
std::string escapeControls(std::string_view s);

// One word for a POSIX shell that the shell takes literally, whatever the text holds:
// single-quoted, with each ' written as '\''.
std::string shellQuote(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string validUtf8(std::string_view s);

}  // namespace tarvo

#pragma once
// Byte-wise text helpers of the protocols: case-blind ASCII and percent-decoding.

#include <string>
#include <string_view>

namespace tarvo {

inline bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters compared without case (header names, tokens); other bytes must match.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// ASCII letters lowered; other bytes kept.
std::string asciiLower(std::string_view s);
// Each "%XX" with two hex digits as its byte, and with plusIsSpace each "+" as a blank
// (query strings). Malformed escapes stay as they are; one pass only.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

}  // namespace tarvo

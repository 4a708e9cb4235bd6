#pragma once
// Checks of the names and numbers the tool hands to nmcli, ip and iptables, made before
// anything runs. Each returns an empty text when the value is fine, else why it is not.

#include <string>
#include <string_view>

namespace tarvo::net {

// A kernel interface name: 1 to 15 bytes, not "." or "..", no "/", ":", blank or
// control character.
std::string checkInterfaceName(std::string_view name);

// A connection that is also an interface name; nmcli would read "id", "uuid", "path"
// and "apath" as its own keywords and a leading "-" as an option.
std::string checkConnectionName(std::string_view name);

// A decimal number in [lo, hi], digits only.
std::string checkNumber(std::string_view text, long lo, long hi);

inline constexpr long kVlanIdMin = 1, kVlanIdMax = 4094;
inline constexpr long kMtuMin = 68, kMtuMax = 65536;

}  // namespace tarvo::net

#pragma once
// The input rules shared by every program: names that become file names or command
// arguments, addresses that go into URIs, and texts that must stay on one line.

#include <string_view>

#include "common/result.hpp"

namespace tarvo::validate {

// A VM name becomes the file "<name>.xml" in the definition directory and a virsh
// argument: non-empty, not "." or "..", no "/" and no NUL, and "<name>.xml" within the
// 255 bytes a file name may have. The error says which rule failed.
[[nodiscard]] Result<void> vmName(std::string_view name);

// A host name or IP address that may go into a URI: letters, digits, ".", "-", ":" and
// "_" only, not starting with "-" (which a command would take for an option).
[[nodiscard]] bool hostAddress(std::string_view s);

// A local account name that can never act as an option, a path element or a field
// separator: the portable set (letters, digits, ".", "_", "-"), at most 32 characters,
// not starting with "-", not "." or "..", not all digits, an optional final "$".
[[nodiscard]] bool userName(std::string_view name);

// A name that sudoers reads as ALL or as an alias, not as a user: an upper-case letter
// and then only upper-case letters, digits and "_". A grant written for it would go to
// every user, or to whoever the alias names.
[[nodiscard]] bool sudoersAliasName(std::string_view name);

// A network interface name as the kernel takes it: 1 to 15 bytes, not "." or "..", no
// "/", ":", blank or control character.
[[nodiscard]] Result<void> interfaceName(std::string_view name);

// A NetworkManager connection named like its interface: an interface name that nmcli
// cannot read as one of its keywords ("id", "uuid", "path", "apath") or as an option.
[[nodiscard]] Result<void> connectionName(std::string_view name);

// A decimal number of digits only, within [lo, hi].
[[nodiscard]] Result<void> decimalInRange(std::string_view text, long lo, long hi);

// Bytes 0x00-0x1F and 0x7F.
[[nodiscard]] bool hasControlChars(std::string_view s);
// Carriage return or line feed: a value that would start a new line in a line-based file
// or protocol.
[[nodiscard]] bool hasLineBreak(std::string_view s);

}  // namespace tarvo::validate

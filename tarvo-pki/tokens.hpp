#pragma once
// Shared bearer tokens and their distribution to other hosts over ssh/scp.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace tarvo::pki {

// 32 bytes from the cryptographic random source as 64 lower-case hex digits and a line
// feed.
Result<std::string> newTokenText();

// Creates the token's directory when missing (0755) and writes a fresh token
// (0600 when created).
Result<void> writeNewToken(const std::string& path);

// The value of the last "--to" among args; other arguments are ignored. "--to" without
// a following argument sets *err.
struct ToOption {
  std::optional<std::string> value;
  std::string error;
};
ToOption scanToOption(const std::vector<std::string>& args);

// A comma-separated host list with blanks trimmed and empty entries dropped.
std::vector<std::string> splitHostList(const std::string& list);

// Copies files into dir on each host in turn as root. An unreachable host or a failed
// copy is reported on err and the next host is served.
void distribute(const std::vector<std::string>& hosts, const std::string& dir,
                const std::vector<std::string>& files, CommandRunner& runner, std::ostream& out,
                std::ostream& err);

}  // namespace tarvo::pki

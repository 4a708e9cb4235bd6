#pragma once
// Random (version 4) UUIDs from the system's cryptographic random source, in the
// lower-case 8-4-4-4-12 form the cluster state keys VMs by.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarvo {

// Fails only when the random source cannot supply bytes.
[[nodiscard]] Result<std::string> newUuidV4();

// Sets the version (4) and variant (RFC 4122) bits of 16 random bytes and formats them.
std::string uuidV4FromBytes(unsigned char bytes[16]);

// The canonical form: 36 characters, lower-case hex digits, hyphens at 8, 13, 18, 23.
bool isCanonicalUuid(std::string_view s);

}  // namespace tarvo

#include "common/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/records.hpp"

namespace tarvo {

std::string uuidV4FromBytes(unsigned char b[16]) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return formatUuid(b);
}

Result<std::string> newUuidV4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256] = "random source unavailable";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return Error{std::string("cannot draw a random UUID: ") + buf};
  }
  return uuidV4FromBytes(b);
}

bool isCanonicalUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo

// "lspci -D -nn" output, as the proxy reads it on every request.
#include <string_view>

#include "tarvo-vncproxy/hardware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::map<std::string, std::string> aliases = {{"10de:1eb8", "GPU"}, {"", "never"}};
  (void)tarvo::vncproxy::parsePciDevices(text, aliases);
  return 0;
}

// "virsh vncdisplay" output: any answer gives a port the proxy may dial, or an error.
#include <string_view>

#include "fuzz/check.hpp"
#include "tarvo-vncproxy/console.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto port = tarvo::vncproxy::parseVncDisplay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (port) FUZZ_CHECK(*port >= 5900 && *port <= 65535);
  return 0;
}

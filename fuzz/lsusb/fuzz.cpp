// "lsusb" output and the alias file, as the proxy reads them on every request.
#include <string_view>

#include "tarvo-vncproxy/hardware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::map<std::string, std::string> aliases = {{"046d:c52b", "Receiver"}, {"1d6b:0002", "Hub"}};
  (void)tarvo::vncproxy::parseUsbDevices(text, aliases);
  auto own = tarvo::vncproxy::parseHardwareAliases(text);
  (void)tarvo::vncproxy::parseUsbDevices(text, own.usb);
  return 0;
}

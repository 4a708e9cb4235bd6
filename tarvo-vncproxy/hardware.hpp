#pragma once
// The host's USB and PCI devices for attaching to VMs: hubs and the chipset's own
// functions left out, friendly names from the alias file on shared storage.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.hpp"
#include "tarvo-vncproxy/context.hpp"

namespace tarvo::vncproxy {

struct HardwareAliases {
  std::map<std::string, std::string> usb;  // "046d:c52b" -> name
  std::map<std::string, std::string> pci;  // "10de:1eb8" -> name

  static void fields(auto& s, auto& v) {
    v("usb", s.usb);
    v("pci", s.pci);
  }
};

struct USBDevice {
  std::string vendor_id;
  std::string product_id;
  std::string description;

  static void fields(auto& s, auto& v) {
    v("vendor_id", s.vendor_id);
    v("product_id", s.product_id);
    v("description", s.description);
  }
  bool operator==(const USBDevice&) const = default;
};

struct PCIDevice {
  std::string domain;
  std::string bus;
  std::string slot;
  std::string function;
  std::string description;

  static void fields(auto& s, auto& v) {
    v("domain", s.domain);
    v("bus", s.bus);
    v("slot", s.slot);
    v("function", s.function);
    v("description", s.description);
  }
  bool operator==(const PCIDevice&) const = default;
};

// The alias file's maps; empty maps when the text is not valid JSON.
HardwareAliases parseHardwareAliases(std::string_view text);
// Read afresh on every call: an administrator's edit shows on the next request. A file
// that is no regular file or is larger than kMaxHardwareAliasBytes is logged and ignored.
inline constexpr size_t kMaxHardwareAliasBytes = 1024 * 1024;
HardwareAliases loadHardwareAliases(const std::string& path);

// Devices from `lsusb` output, in the order printed, hubs left out.
std::vector<USBDevice> parseUsbDevices(std::string_view out, const std::map<std::string, std::string>& aliases);
// Devices from `lspci -D -nn` output, in the order printed, chipset classes left out.
std::vector<PCIDevice> parsePciDevices(std::string_view out, const std::map<std::string, std::string>& aliases);

// A hung tool must not hold a request thread for good.
inline constexpr std::chrono::seconds kHardwareToolTimeLimit{20};

// "/api/v1/hardware/usb" and "/api/v1/hardware/pci" (behind CORS and the bearer token).
void listUSBHandler(const ProxyContext& ctx, const http::Request& req, http::Response& res);
void listPCIHandler(const ProxyContext& ctx, const http::Request& req, http::Response& res);

}  // namespace tarvo::vncproxy

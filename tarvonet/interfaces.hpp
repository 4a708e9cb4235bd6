#pragma once
// The host's interfaces as the kernel reports them, and their listing.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::net {

struct InterfaceInfo {
  int index = 0;
  std::string name;
  bool up = false;                 // administrative up flag
  std::string operState;           // content of sysfs operstate; empty when unreadable
  bool operStateKnown = false;
  std::vector<uint8_t> mac;        // empty when the interface has no hardware address
  int mtu = 0;
  std::vector<std::string> addresses;  // prefix notation, e.g. 192.168.1.10/24
};

struct InterfaceList {
  std::vector<InterfaceInfo> interfaces;  // by interface index
  std::string error;                      // set when the list could not be read
};

// Reads the interfaces from the kernel (netlink through getifaddrs, sysfs for the
// operational state), without running any program.
InterfaceList readInterfaces(const std::string& sysClassNet = "/sys/class/net");

// The listing printed by "show interfaces".
std::string formatInterfaces(const InterfaceList& list);

}  // namespace tarvo::net

#include "tarvonet/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/textfmt.hpp"

namespace tarvo::net {

namespace {

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

std::string addressText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  return fmt::format("{}/{}", buf, prefixLength(mask));
}

int interfaceMtu(int sock, const std::string& name) {
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (sock < 0 || ::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

InterfaceList readInterfaces(const std::string& sysClassNet) {
  InterfaceList list;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    list.error = "getifaddrs: " + errnoText(errno);
    return list;
  }
  std::map<int, InterfaceInfo> byIndex;
  std::map<std::string, int> indexOf;
  // One entry per link comes first, with the hardware address when the link has one;
  // a link without (a tunnel) has no address at all.
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    const bool packet = a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET;
    if (a->ifa_addr && !packet) continue;
    const auto* ll = packet ? reinterpret_cast<const sockaddr_ll*>(a->ifa_addr) : nullptr;
    int index = ll ? ll->sll_ifindex : int(::if_nametoindex(a->ifa_name));
    if (index <= 0) continue;  // gone meanwhile
    InterfaceInfo& info = byIndex[index];
    info.index = index;
    info.name = a->ifa_name;
    info.up = (a->ifa_flags & IFF_UP) != 0;
    // An all-zero address (loopback) is no address.
    bool any = false;
    int len = ll ? std::min<int>(ll->sll_halen, 8) : 0;
    for (int i = 0; i < len; ++i) any = any || ll->sll_addr[i] != 0;
    if (any) info.mac.assign(ll->sll_addr, ll->sll_addr + len);
    indexOf[info.name] = index;
  }
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    // IPv4 labels such as "eth0:1" belong to eth0.
    std::string name = a->ifa_name;
    auto it = indexOf.find(name);
    if (it == indexOf.end()) it = indexOf.find(name.substr(0, name.find(':')));
    if (it == indexOf.end()) continue;
    byIndex[it->second].addresses.push_back(addressText(a->ifa_addr, a->ifa_netmask));
  }
  ::freeifaddrs(all);

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (auto& [index, info] : byIndex) {
    info.mtu = interfaceMtu(sock.fd, info.name);
    if (auto state = readFile(sysClassNet + "/" + info.name + "/operstate")) {
      info.operState = upper(trimSpace(*state));
      info.operStateKnown = true;
    }
    list.interfaces.push_back(std::move(info));
  }
  return list;
}

std::string formatInterfaces(const InterfaceList& list) {
  if (!list.error.empty()) return fmt::format("[ERRORE] {}\n", list.error);
  std::string out = "--- System Network Interfaces ---\n";
  for (const auto& i : list.interfaces) {
    std::string mac;
    for (uint8_t b : i.mac) mac += fmt::format("{}{:02x}", mac.empty() ? "" : ":", b);
    if (mac.empty()) mac = "Virtual/No MAC";
    out += fmt::format("{:<15} Admin: {:<4} | Oper: {:<7} | MAC: {:<17} | MTU: {}\n", i.name,
                       i.up ? "UP" : "DOWN", i.operStateKnown ? i.operState : "UNKNOWN", mac, i.mtu);
    for (const auto& a : i.addresses) out += fmt::format("                IP: {}\n", a);
    out += std::string(50, '-') + "\n";
  }
  return out;
}

}  // namespace tarvo::net

#pragma once
// What a host offers for new VMs: its libvirt storage pools, the ISO images in them, and
// its bridges and libvirt networks. The daemon (about the master host) and the console
// proxy (about every host) serve the same three lists from this one implementation; an
// InventoryOptions value holds the few points where the two differ.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.hpp"
#include "common/http/router.hpp"
#include "common/process.hpp"
#include "common/records.hpp"

namespace tarvo::inventory {

struct IsoFile {
  std::string file_name;
  std::string pool_name;
  std::string full_path;

  static void fields(auto& s, auto& v) {
    v("file_name", s.file_name);
    v("pool_name", s.pool_name);
    v("full_path", s.full_path);
  }
};

struct NetworkEntry {
  std::string name;
  std::string type;  // "bridge" or "network"

  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("type", s.type);
  }
};

// A pool as the console proxy lists it.
struct PoolSummary {
  std::string name;
  std::string path;
  std::string type;

  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("path", s.path);
    v("type", s.type);
  }
};

struct InventoryOptions {
  CommandRunner* runner = &processRunner();
  bool anyMethod = false;     // false: GET alone (listMethods), anything else is answered 405
  bool fullPoolRecord = true; // false: pool entries carry only name, path and type
  // Directory read for bridges when neither listing command names one; empty: no such step.
  std::string sysClassNet;
};

// The master daemon's lists.
InventoryOptions daemonInventory(CommandRunner& runner, std::string sysClassNet = "/sys/class/net");
// The console proxy's lists.
InventoryOptions proxyInventory(CommandRunner& runner);

// ---------------------------------------------------------------- pure parts

// Trimmed, non-empty lines of a command's output.
std::vector<std::string> nonEmptyLines(std::string_view out);
// The text between the first "<path>" and the first "</path>" of a pool definition, as is.
std::optional<std::string> poolDirectoryFromXml(std::string_view xml);
// Bridge names from `ip -o link show type bridge`: each line's second field without its
// trailing colons.
std::vector<std::string> bridgesFromIpLink(std::string_view out);
// An ISO image by name: at least four bytes and ending in ".iso" in any letter case.
bool isIsoName(std::string_view name);
// dir joined with name and cleaned lexically ("/a/./b/" + "x" gives "/a/b/x").
std::string joinPath(const std::string& dir, const std::string& name);

// ---------------------------------------------------------------- gathering

struct PoolDir {
  std::string pool;
  std::string dir;
};
// Active pools in the order libvirt prints them, each with its directory; pools whose
// definition cannot be read or has no path are left out.
std::vector<PoolDir> poolDirectories(CommandRunner& runner);

std::vector<StoragePool> listStoragePools(CommandRunner& runner);
std::vector<IsoFile> listISOs(CommandRunner& runner);
// sysClassNet empty: no sysfs step.
std::vector<NetworkEntry> listNetworks(CommandRunner& runner, const std::string& sysClassNet);

// ---------------------------------------------------------------- routes

// "/api/v1/storage/list", "/api/v1/iso/list", "/api/v1/network/list". They never fail:
// whatever cannot be read contributes no entries.
void listStoragePoolsHandler(const InventoryOptions& opt, const http::Request& req, http::Response& res);
void listISOsHandler(const InventoryOptions& opt, const http::Request& req, http::Response& res);
void listNetworksHandler(const InventoryOptions& opt, const http::Request& req, http::Response& res);

// The three lists as a route table over the options they are served with; the methods
// are the daemon's (GET alone).
const http::Routes<const InventoryOptions>& inventoryRoutes();

// The methods the lists take with these options: GET alone, or every method.
std::vector<std::string> listMethods(const InventoryOptions& opt);

}  // namespace tarvo::inventory

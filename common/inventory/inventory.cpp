#include "common/inventory/inventory.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/ascii.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/textfmt.hpp"

namespace tarvo::inventory {

namespace {

constexpr const char* kWhite = " \t\r\n\v\f";

std::vector<std::string_view> splitLines(std::string_view out) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Standard output of a command that succeeded; a failure contributes nothing.
std::string outputOf(CommandRunner& runner, std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  CommandResult r = runner.run(cmd);
  return r.ok() ? r.out : std::string();
}

// Entry names of a directory in byte order; nullopt when it cannot be read.
std::optional<std::vector<std::string>> sortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A directory itself, not a link to one.
bool isDirNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename T>
void listReply(http::Response& res, const char* key, const std::vector<T>& items) {
  json::Writer w;
  w.beginObject();
  w.key(key);
  json::write(w, items);
  w.endObject();
  http::jsonReply(res, 200, w.take() + "\n");
}

}  // namespace

InventoryOptions daemonInventory(CommandRunner& runner, std::string sysClassNet) {
  InventoryOptions o;
  o.runner = &runner;
  o.anyMethod = false;
  o.fullPoolRecord = true;
  o.sysClassNet = std::move(sysClassNet);
  return o;
}

InventoryOptions proxyInventory(CommandRunner& runner) {
  InventoryOptions o;
  o.runner = &runner;
  o.anyMethod = true;
  o.fullPoolRecord = false;
  o.sysClassNet.clear();
  return o;
}

std::vector<std::string> nonEmptyLines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto line : splitLines(out)) {
    std::string t = trimSpace(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  return lines;
}

std::optional<std::string> poolDirectoryFromXml(std::string_view xml) {
  size_t open = xml.find("<path>");
  size_t close = xml.find("</path>");
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  size_t start = open + std::string_view("<path>").size();
  if (close < start) return std::nullopt;
  return std::string(xml.substr(start, close - start));
}

std::vector<std::string> bridgesFromIpLink(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : splitLines(out)) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (fields.size() < 2) {
      size_t b = line.find_first_not_of(kWhite, pos);
      if (b == std::string_view::npos) break;
      size_t e = line.find_first_of(kWhite, b);
      if (e == std::string_view::npos) e = line.size();
      fields.push_back(line.substr(b, e - b));
      pos = e;
    }
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    names.emplace_back(name);
  }
  return names;
}

bool isIsoName(std::string_view name) {
  if (name.size() < 4) return false;
  return asciiLower(name.substr(name.size() - 4)) == ".iso";
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() && name.empty()) return "";
  std::string joined = dir.empty() ? name : dir + "/" + name;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::vector<PoolDir> poolDirectories(CommandRunner& runner) {
  std::vector<PoolDir> pools;
  for (const auto& pool : nonEmptyLines(outputOf(runner, {"virsh", "pool-list", "--name"}))) {
    Command dump;
    dump.argv = {"virsh", "pool-dumpxml", pool};
    CommandResult r = runner.run(dump);
    if (!r.ok()) continue;
    auto dir = poolDirectoryFromXml(r.out);
    if (dir) pools.push_back({pool, *dir});
  }
  return pools;
}

std::vector<StoragePool> listStoragePools(CommandRunner& runner) {
  std::vector<StoragePool> out;
  for (auto& p : poolDirectories(runner)) {
    StoragePool sp;
    sp.name = p.pool;
    sp.path = p.dir;
    sp.type = "libvirt";
    out.push_back(std::move(sp));
  }
  return out;
}

std::vector<IsoFile> listISOs(CommandRunner& runner) {
  std::vector<IsoFile> out;
  for (auto& p : poolDirectories(runner)) {
    auto names = sortedEntries(p.dir);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!isIsoName(name)) continue;
      std::string full = joinPath(p.dir, name);
      // A link is not a directory, whatever it points at.
      if (isDirNoFollow(p.dir + "/" + name)) continue;
      out.push_back({name, p.pool, full});
    }
  }
  return out;
}

std::vector<NetworkEntry> listNetworks(CommandRunner& runner, const std::string& sysClassNet) {
  std::vector<NetworkEntry> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, const char* type) {
    if (seen.insert(name).second) out.push_back({name, type});
  };
  for (const auto& b : bridgesFromIpLink(outputOf(runner, {"ip", "-o", "link", "show", "type", "bridge"})))
    add(b, "bridge");
  for (const auto& b : nonEmptyLines(outputOf(runner, {"ovs-vsctl", "list-br"}))) add(b, "bridge");
  if (out.empty() && !sysClassNet.empty()) {
    if (auto names = sortedEntries(sysClassNet)) {
      for (const auto& n : *names)
        if (isDirectory(sysClassNet + "/" + n + "/bridge")) add(n, "bridge");
    }
  }
  for (const auto& n : nonEmptyLines(outputOf(runner, {"virsh", "net-list", "--name"}))) add(n, "network");
  return out;
}

void listStoragePoolsHandler(const InventoryOptions& opt, const http::Request& req, http::Response& res) {
  auto pools = listStoragePools(*opt.runner);
  if (opt.fullPoolRecord) {
    listReply(res, "storage_pools", pools);
    return;
  }
  std::vector<PoolSummary> brief;
  for (auto& p : pools) brief.push_back({p.name, p.path, p.type});
  listReply(res, "storage_pools", brief);
}

void listISOsHandler(const InventoryOptions& opt, const http::Request& req, http::Response& res) {
  listReply(res, "isos", listISOs(*opt.runner));
}

void listNetworksHandler(const InventoryOptions& opt, const http::Request& req, http::Response& res) {
  listReply(res, "networks", listNetworks(*opt.runner, opt.sysClassNet));
}

const http::Routes<const InventoryOptions>& inventoryRoutes() {
  static const http::Routes<const InventoryOptions> routes = {
      {"/api/v1/storage/list", {"GET"}, listStoragePoolsHandler},
      {"/api/v1/iso/list", {"GET"}, listISOsHandler},
      {"/api/v1/network/list", {"GET"}, listNetworksHandler},
  };
  return routes;
}

std::vector<std::string> listMethods(const InventoryOptions& opt) {
  if (opt.anyMethod) return {};
  return {"GET"};
}

}  // namespace tarvo::inventory

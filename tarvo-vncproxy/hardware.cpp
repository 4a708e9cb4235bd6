#include "tarvo-vncproxy/hardware.hpp"

#include <algorithm>
#include <cctype>

#include "common/fileutil.hpp"
#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"

namespace tarvo::vncproxy {

namespace {

// Classes of the chipset's own functions, which are never handed to a VM.
constexpr const char* kExcludedPciClasses[] = {"host bridge", "pci bridge",        "isa bridge",
                                               "smbus",       "lpc bridge",        "system peripheral",
                                               "memory controller", "usb controller"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

void eachLine(std::string_view out, auto fn) {
  for (std::string_view line : split(out, '\n')) fn(line);
}

void answerList(http::Response& res, const auto& list) { http::jsonReply(res, 200, json::toJson(list) + "\n"); }

Command toolCommand(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.timeout = kHardwareToolTimeLimit;
  return c;
}

}  // namespace

HardwareAliases parseHardwareAliases(std::string_view text) {
  HardwareAliases a;
  ignoreResult(json::fromJson(text, a), "a bad file leaves the aliases it could read, or none");
  return a;
}

HardwareAliases loadHardwareAliases(const std::string& path) {
  bool missing = false;
  auto text = readSharedFile(path, kMaxHardwareAliasBytes, &missing);
  if (text) return parseHardwareAliases(*text);
  if (!missing) logf("[HARDWARE-WARNING] Alias hardware ignorati: {}", text.error());
  return {};
}

std::vector<USBDevice> parseUsbDevices(std::string_view out, const std::map<std::string, std::string>& aliases) {
  std::vector<USBDevice> list;
  eachLine(out, [&](std::string_view line) {
    size_t id = line.find("ID ");
    if (id == std::string_view::npos) return;
    std::string_view rest = line.substr(id + 3);
    size_t space = rest.find(' ');
    std::string_view pair = rest.substr(0, space);
    std::string description = space == std::string_view::npos ? "" : trimSpace(rest.substr(space + 1));
    auto ids = split(pair, ':');
    if (ids.size() != 2) return;
    std::string lowered = asciiLower(description);
    if (lowered.find("root hub") != std::string::npos || lowered.find(" hub") != std::string::npos) return;
    USBDevice d{std::string(ids[0]), std::string(ids[1]), std::move(description)};
    if (auto a = aliases.find(d.vendor_id + ":" + d.product_id); a != aliases.end())
      d.description = a->second + " (Rilevato su bus fisico)";
    list.push_back(std::move(d));
  });
  return list;
}

std::vector<PCIDevice> parsePciDevices(std::string_view out, const std::map<std::string, std::string>& aliases) {
  std::vector<PCIDevice> list;
  eachLine(out, [&](std::string_view line) {
    if (trimSpace(line).empty()) return;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view address = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    std::string lowered = asciiLower(rest);
    for (const char* cls : kExcludedPciClasses)
      if (lowered.find(cls) != std::string::npos) return;
    auto parts = split(address, ':');
    if (parts.size() != 3) return;
    auto slotFn = split(parts[2], '.');
    if (slotFn.size() != 2) return;
    std::string id;
    size_t open = rest.rfind('['), close = rest.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
      id = rest.substr(open + 1, close - open - 1);
    PCIDevice d{std::string(parts[0]), std::string(parts[1]), std::string(slotFn[0]), std::string(slotFn[1]),
                std::string(rest)};
    // A line without an identifier names no device, so no alias can be meant for it.
    if (!id.empty())
      if (auto a = aliases.find(id); a != aliases.end())
        d.description = a->second + " (Slot: " + d.bus + ":" + d.slot + ")";
    list.push_back(std::move(d));
  });
  return list;
}

void listUSBHandler(const ProxyContext& ctx, const http::Request&, http::Response& res) {
  CommandResult r = ctx.runner->run(toolCommand({"lsusb"}));
  // lsusb finds no bus on a host without USB and says so with status 1 and no output:
  // that host simply has no devices to offer.
  bool noBus = r.started && !r.timedOut && r.exitCode == 1 && trimSpace(r.out).empty();
  if (!r.ok() && !noBus) return http::errorReply(res, 500, "Errore scansione USB");
  answerList(res, parseUsbDevices(r.out, loadHardwareAliases(ctx.layout.hwAliasesFile()).usb));
}

void listPCIHandler(const ProxyContext& ctx, const http::Request&, http::Response& res) {
  CommandResult r = ctx.runner->run(toolCommand({"lspci", "-D", "-nn"}));
  if (!r.ok()) return http::errorReply(res, 500, "Errore scansione PCI");
  answerList(res, parsePciDevices(r.out, loadHardwareAliases(ctx.layout.hwAliasesFile()).pci));
}

}  // namespace tarvo::vncproxy

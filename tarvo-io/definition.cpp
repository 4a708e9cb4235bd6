#include "tarvo-io/definition.hpp"

#include <pugixml.hpp>

#include <string_view>

#include <fmt/format.h>

#include "common/virt/domain_definition.hpp"
#include "common/xml.hpp"

namespace tarvo::io {

namespace {

// A match as [begin, end) offsets, found at or after a position.
struct Span {
  size_t begin = std::string::npos;
  size_t end = std::string::npos;
};

// Every match replaced by the literal text. Hand-written scanners rather than
// std::regex, whose matcher recurses once per character and overflows the stack on a
// long line of a definition.
template <typename Find>
std::string replaceMatches(const std::string& text, Find find, const std::string& with) {
  std::string out;
  size_t last = 0;
  for (Span m = find(text, 0); m.begin != std::string::npos; m = find(text, m.end)) {
    out.append(text, last, m.begin - last);
    out += with;
    last = m.end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

// open, then the shortest run of characters other than line breaks, then close.
auto elementOnOneLine(std::string_view open, std::string_view close) {
  return [open, close](const std::string& text, size_t from) {
    for (size_t at; (at = text.find(open, from)) != std::string::npos;) {
      size_t inner = at + open.size();
      size_t stop = text.find(close, inner);
      if (stop == std::string::npos) break;
      size_t lineEnd = text.find_first_of("\r\n", inner);
      if (lineEnd >= stop) return Span{at, stop + close.size()};
      from = lineEnd;  // no opening before that break closes on its line either
    }
    return Span{};
  };
}

// <mac address='...'/> with a non-empty address, blanks before "/>" and the line feed
// that may follow.
Span macElement(const std::string& text, size_t from) {
  static constexpr std::string_view open = "<mac address='";
  for (size_t at = text.find(open, from); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t quote = text.find('\'', at + open.size());
    if (quote == std::string::npos) break;
    if (quote == at + open.size()) continue;
    size_t end = text.find_first_not_of(" \t\n\v\f\r", quote + 1);
    if (end == std::string::npos || text.compare(end, 2, "/>") != 0) continue;
    end += 2;
    if (end < text.size() && text[end] == '\n') ++end;
    return Span{at, end};
  }
  return Span{};
}

std::string replaceText(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// A path can appear in a definition as it is or with XML escapes; both must move.
std::string replacePath(std::string text, const std::string& from, const std::string& to) {
  const std::string esc = xml::escape(from);
  text = replaceText(std::move(text), from, xml::escape(to));
  if (esc != from) text = replaceText(std::move(text), esc, xml::escape(to));
  return text;
}

Result<void> parseDomain(const std::string& xml, pugi::xml_document& doc) {
  pugi::xml_parse_result r = doc.load_string(xml.c_str());
  if (!r) return Error{Code::kInvalid, fmt::format("error parsing XML: {} at offset {}", r.description(), r.offset)};
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "domain")
    return Error{Code::kInvalid,
                 fmt::format("error parsing XML: expected element type <domain> but have <{}>", root.name())};
  return {};
}

}  // namespace

std::string importDefinition(const std::string& name, const std::string& uuid, const std::string& disk,
                             const DomainPlatform& platform) {
  virt::Domain d;
  d.type = platform.type();
  d.name = name;
  d.uuid = uuid;
  d.memory = 4194304;
  d.memoryUnit = "KiB";
  d.vcpus = 2;
  if (platform.cpuMode) d.cpu = virt::DomainCpu{*platform.cpuMode, "", std::nullopt};
  d.machine = platform.machineType();
  d.disks.push_back({"disk", "qcow2", "", disk, "vda", "virtio", false, 1});
  d.interfaces.push_back({false, "br-int"});
  d.videoModel = "qxl";
  return virt::writeDomain(d, virt::DefinitionLayout::Imported);
}

std::string ovfDescriptor(const std::string& vm) {
  const std::string v = xml::escape(vm);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Envelope vmw:buildId=\"build-00000\" xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\""
      " xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" xmlns:vmw=\"http://www.vmware.com/schema/ovf\">"
      "<References><File ovf:href=\"{0}.vmdk\" ovf:id=\"file1\"/></References>"
      "<DiskSection><Info>Disk</Info><Disk ovf:diskId=\"vmdisk1\" ovf:fileRef=\"file1\""
      " ovf:format=\"http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized\"/></DiskSection>"
      "<VirtualSystem ovf:id=\"{0}\"><Info>Tarvo-HV Export</Info><Name>{0}</Name></VirtualSystem>"
      "</Envelope>",
      v);
}

Result<std::string> primaryDisk(const std::string& xml) {
  pugi::xml_document doc;
  if (auto parsed = parseDomain(xml, doc); !parsed) return parsed.err();
  for (pugi::xml_node devices : doc.document_element().children("devices")) {
    for (pugi::xml_node disk : devices.children("disk")) {
      if (std::string_view(disk.attribute("device").value()) != "disk") continue;
      std::string file = disk.child("source").attribute("file").value();
      if (!file.empty()) return file;
    }
  }
  return Error{Code::kNotFound, "no primary disk found"};
}

std::string cloneDefinition(const std::string& sourceXml, const CloneNames& n) {
  const auto findName = elementOnOneLine("<name>", "</name>");
  const auto findUuid = elementOnOneLine("<uuid>", "</uuid>");

  const std::string nameElem = "<name>" + xml::escape(n.clone) + "</name>";
  const std::string uuidElem = "<uuid>" + xml::escape(n.uuid) + "</uuid>";
  std::string text = replaceMatches(sourceXml, findName, nameElem);
  if (findUuid(text, 0).begin != std::string::npos) {
    text = replaceMatches(text, findUuid, uuidElem);
  } else if (size_t at = text.find(nameElem); at != std::string::npos) {
    text.insert(at + nameElem.size(), "\n  " + uuidElem);
  }
  text = replaceMatches(text, macElement, "");
  text = replacePath(std::move(text), n.sourceDisk, n.cloneDisk);
  text = replacePath(std::move(text), n.source + "_VARS.fd", n.clone + "_VARS.fd");
  return text;
}

std::string sharedWritableDisk(const std::string& xml, const std::string& cloneDisk) {
  pugi::xml_document doc;
  if (auto parsed = parseDomain(xml, doc); !parsed) return parsed.error();
  for (pugi::xml_node devices : doc.document_element().children("devices")) {
    for (pugi::xml_node disk : devices.children("disk")) {
      if (std::string_view(disk.attribute("device").value()) == "cdrom") continue;
      if (disk.child("readonly") || disk.child("shareable")) continue;
      pugi::xml_node src = disk.child("source");
      if (!src) continue;  // an empty drive
      std::string what = src.attribute("file").value();
      if (what.empty()) what = src.attribute("dev").value();
      if (what.empty()) what = src.attribute("name").value();
      if (what.empty()) what = src.attribute("volume").value();
      if (what == cloneDisk) continue;
      return what.empty() ? std::string("(unnamed disk source)") : what;
    }
  }
  return "";
}

}  // namespace tarvo::io

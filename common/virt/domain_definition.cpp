#include "common/virt/domain_definition.hpp"

#include <pugixml.hpp>

#include <initializer_list>
#include <sstream>
#include <utility>

#include "common/xml.hpp"

namespace tarvo::virt {

namespace {

pugi::xml_node child(pugi::xml_node parent, const char* name,
                     std::initializer_list<std::pair<const char*, std::string>> attrs = {}) {
  pugi::xml_node n = parent.append_child(name);
  for (const auto& [k, v] : attrs) n.append_attribute(k).set_value(v.c_str());
  return n;
}

void text(pugi::xml_node n, const std::string& value) {
  n.append_child(pugi::node_pcdata).set_value(value.c_str());
}

void addCpu(pugi::xml_node domain, const DomainCpu& c) {
  pugi::xml_node cpu = child(domain, "cpu");
  if (!c.mode.empty()) cpu.append_attribute("mode").set_value(c.mode.c_str());
  if (!c.check.empty()) cpu.append_attribute("check").set_value(c.check.c_str());
  if (c.topology)
    child(cpu, "topology",
          {{"sockets", std::to_string(c.topology->sockets)},
           {"dies", std::to_string(c.topology->dies)},
           {"cores", std::to_string(c.topology->cores)},
           {"threads", std::to_string(c.topology->threads)}});
}

void addDisk(pugi::xml_node devices, const DomainDisk& d) {
  pugi::xml_node disk = child(devices, "disk", {{"type", "file"}, {"device", d.device}});
  pugi::xml_node driver = child(disk, "driver", {{"name", "qemu"}, {"type", d.format}});
  if (!d.cache.empty()) driver.append_attribute("cache").set_value(d.cache.c_str());
  child(disk, "source", {{"file", d.file}});
  child(disk, "target", {{"dev", d.targetDev}, {"bus", d.targetBus}});
  if (d.readonly) child(disk, "readonly");
  child(disk, "boot", {{"order", std::to_string(d.bootOrder)}});
}

void build(pugi::xml_document& doc, const Domain& d, bool cpuAfterFeatures) {
  pugi::xml_node domain = child(doc, "domain", {{"type", d.type}});
  text(child(domain, "name"), d.name);
  text(child(domain, "uuid"), d.uuid);
  text(child(domain, "memory", {{"unit", d.memoryUnit}}), std::to_string(d.memory));
  text(child(domain, "vcpu", {{"placement", "static"}}), std::to_string(d.vcpus));
  if (d.cpu && !cpuAfterFeatures) addCpu(domain, *d.cpu);

  pugi::xml_node os = child(domain, "os");
  if (d.uefi) os.append_attribute("firmware").set_value("efi");
  text(child(os, "type", {{"arch", "x86_64"}, {"machine", d.machine}}), "hvm");

  pugi::xml_node features = child(domain, "features");
  child(features, "acpi");
  child(features, "apic");
  if (d.cpu && cpuAfterFeatures) addCpu(domain, *d.cpu);

  pugi::xml_node devices = child(domain, "devices");
  text(child(devices, "emulator"), "/usr/bin/qemu-system-x86_64");
  if (d.tpm) {
    pugi::xml_node tpm = child(devices, "tpm", {{"model", "tpm-crb"}});
    child(tpm, "backend", {{"type", "emulator"}, {"version", "2.0"}});
  }
  for (const auto& disk : d.disks) addDisk(devices, disk);
  for (const auto& net : d.interfaces) {
    const char* kind = net.libvirtNetwork ? "network" : "bridge";
    pugi::xml_node iface = child(devices, "interface", {{"type", kind}});
    child(iface, "source", {{kind, net.source}});
    child(iface, "model", {{"type", "virtio"}});
  }

  pugi::xml_node gfx = child(devices, "graphics",
                             {{"type", "vnc"}, {"port", "-1"}, {"autoport", "yes"}, {"listen", "127.0.0.1"}});
  child(gfx, "listen", {{"type", "address"}, {"address", "127.0.0.1"}});

  pugi::xml_node video = child(devices, "video");
  child(video, "model", {{"type", d.videoModel}, {"heads", "1"}, {"primary", "yes"}});

  for (const auto& usb : d.usb) {
    pugi::xml_node hd = child(devices, "hostdev", {{"mode", "subsystem"}, {"type", "usb"}, {"managed", "yes"}});
    pugi::xml_node src = child(hd, "source");
    child(src, "vendor", {{"id", "0x" + usb.vendor}});
    child(src, "product", {{"id", "0x" + usb.product}});
  }
  for (const auto& pci : d.pci) {
    pugi::xml_node hd = child(devices, "hostdev", {{"mode", "subsystem"}, {"type", "pci"}, {"managed", "yes"}});
    child(child(hd, "source"), "address",
          {{"domain", "0x" + pci.domain}, {"bus", "0x" + pci.bus}, {"slot", "0x" + pci.slot},
           {"function", "0x" + pci.function}});
  }
}

// pugixml writes "<x />" and its own entities; the imported layout has neither. Elements
// here hold either child elements or one text, never both.
void writeCompact(pugi::xml_node n, size_t depth, std::string& out) {
  const std::string indent(2 * depth, ' ');
  out += indent;
  out += '<';
  out += n.name();
  for (pugi::xml_attribute a : n.attributes()) {
    out += ' ';
    out += a.name();
    out += "='";
    out += xml::escape(a.value());
    out += '\'';
  }
  pugi::xml_node first = n.first_child();
  if (!first) {
    out += "/>";
    return;
  }
  if (first.type() == pugi::node_pcdata) {
    out += '>';
    out += xml::escape(first.value());
  } else {
    out += ">\n";
    for (pugi::xml_node c : n.children()) {
      writeCompact(c, depth + 1, out);
      out += '\n';
    }
    out += indent;
  }
  out += "</";
  out += n.name();
  out += '>';
}

}  // namespace

std::string writeDomain(const Domain& domain, DefinitionLayout layout) {
  pugi::xml_document doc;
  build(doc, domain, layout == DefinitionLayout::Imported);
  if (layout == DefinitionLayout::Imported) {
    std::string out;
    writeCompact(doc.document_element(), 0, out);
    return out;
  }
  std::ostringstream out;
  out << '\n';
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration | pugi::format_attribute_single_quote);
  return out.str();
}

}  // namespace tarvo::virt

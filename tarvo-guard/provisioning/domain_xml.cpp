#include "tarvo-guard/provisioning/domain_xml.hpp"

#include <pugixml.hpp>

#include <sstream>

namespace tarvo::guard {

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

}  // namespace

std::string renderDomainXml(const VMCreationRequest& req, const DomainPlatform& platform) {
  pugi::xml_document doc;
  pugi::xml_node domain = child(doc, "domain", {{"type", platform.type()}});
  text(child(domain, "name"), req.name);
  text(child(domain, "uuid"), req.uuid);
  text(child(domain, "memory", {{"unit", "MiB"}}), std::to_string(req.memory_mb));
  text(child(domain, "vcpu", {{"placement", "static"}}), std::to_string(req.vcpus));

  pugi::xml_node cpu = child(domain, "cpu");
  // Created VMs take the host's CPU unless the configuration says otherwise.
  const std::string mode = platform.cpuMode.value_or("host-passthrough");
  if (!mode.empty()) {
    cpu.append_attribute("mode").set_value(mode.c_str());
    cpu.append_attribute("check").set_value("none");
  }
  if (req.sockets != 0 && req.cores != 0 && req.threads != 0)
    child(cpu, "topology",
          {{"sockets", std::to_string(req.sockets)},
           {"dies", "1"},
           {"cores", std::to_string(req.cores)},
           {"threads", std::to_string(req.threads)}});

  pugi::xml_node os = child(domain, "os");
  if (req.firmware == "uefi") os.append_attribute("firmware").set_value("efi");
  text(child(os, "type", {{"arch", "x86_64"}, {"machine", platform.machineType()}}), "hvm");

  pugi::xml_node features = child(domain, "features");
  child(features, "acpi");
  child(features, "apic");

  pugi::xml_node devices = child(domain, "devices");
  text(child(devices, "emulator"), "/usr/bin/qemu-system-x86_64");
  if (req.enable_tpm) {
    pugi::xml_node tpm = child(devices, "tpm", {{"model", "tpm-crb"}});
    child(tpm, "backend", {{"type", "emulator"}, {"version", "2.0"}});
  }

  const bool withIso = !req.iso_full_path.empty();
  pugi::xml_node disk = child(devices, "disk", {{"type", "file"}, {"device", "disk"}});
  child(disk, "driver", {{"name", "qemu"}, {"type", "qcow2"}, {"cache", "none"}});
  child(disk, "source", {{"file", req.disk_path}});
  child(disk, "target", {{"dev", "vda"}, {"bus", "virtio"}});
  child(disk, "boot", {{"order", withIso ? "2" : "1"}});

  if (withIso) {
    pugi::xml_node cd = child(devices, "disk", {{"type", "file"}, {"device", "cdrom"}});
    child(cd, "driver", {{"name", "qemu"}, {"type", "raw"}});
    child(cd, "source", {{"file", req.iso_full_path}});
    child(cd, "target", {{"dev", "sda"}, {"bus", "sata"}});
    child(cd, "readonly");
    child(cd, "boot", {{"order", "1"}});
  }

  for (const auto& net : req.networks) {
    const bool libvirtNet = net.type == "network";
    pugi::xml_node iface = child(devices, "interface", {{"type", libvirtNet ? "network" : "bridge"}});
    child(iface, "source", {{libvirtNet ? "network" : "bridge", net.name}});
    child(iface, "model", {{"type", "virtio"}});
  }

  pugi::xml_node gfx = child(devices, "graphics",
                             {{"type", "vnc"}, {"port", "-1"}, {"autoport", "yes"}, {"listen", "127.0.0.1"}});
  child(gfx, "listen", {{"type", "address"}, {"address", "127.0.0.1"}});

  pugi::xml_node video = child(devices, "video");
  child(video, "model", {{"type", req.video_model}, {"heads", "1"}, {"primary", "yes"}});

  for (const auto& usb : req.usb_devices) {
    pugi::xml_node hd = child(devices, "hostdev", {{"mode", "subsystem"}, {"type", "usb"}, {"managed", "yes"}});
    pugi::xml_node src = child(hd, "source");
    child(src, "vendor", {{"id", "0x" + usb.vendor_id}});
    child(src, "product", {{"id", "0x" + usb.product_id}});
  }
  for (const auto& pci : req.pci_devices) {
    pugi::xml_node hd = child(devices, "hostdev", {{"mode", "subsystem"}, {"type", "pci"}, {"managed", "yes"}});
    child(child(hd, "source"), "address",
          {{"domain", "0x" + pci.domain}, {"bus", "0x" + pci.bus}, {"slot", "0x" + pci.slot},
           {"function", "0x" + pci.function}});
  }

  std::ostringstream out;
  out << '\n';
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration | pugi::format_attribute_single_quote);
  return out.str();
}

}  // namespace tarvo::guard

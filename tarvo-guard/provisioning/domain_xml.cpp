#include "tarvo-guard/provisioning/domain_xml.hpp"

namespace tarvo::guard {

virt::Domain creationDomain(const VMCreationRequest& req, const DomainPlatform& platform) {
  virt::Domain d;
  d.type = platform.type();
  d.name = req.name;
  d.uuid = req.uuid;
  d.memory = req.memory_mb;
  d.memoryUnit = "MiB";
  d.vcpus = req.vcpus;

  // Created VMs take the host's CPU unless the configuration says otherwise.
  virt::DomainCpu cpu;
  cpu.mode = platform.cpuMode.value_or("host-passthrough");
  if (!cpu.mode.empty()) cpu.check = "none";
  if (req.sockets != 0 && req.cores != 0 && req.threads != 0)
    cpu.topology = virt::CpuTopology{req.sockets, 1, req.cores, req.threads};
  d.cpu = std::move(cpu);

  d.uefi = req.firmware == "uefi";
  d.machine = platform.machineType();
  d.tpm = req.enable_tpm;

  const bool withIso = !req.iso_full_path.empty();
  d.disks.push_back({"disk", "qcow2", "none", req.disk_path, "vda", "virtio", false, withIso ? 2 : 1});
  if (withIso) d.disks.push_back({"cdrom", "raw", "", req.iso_full_path, "sda", "sata", true, 1});
  for (const auto& net : req.networks) d.interfaces.push_back({net.type == "network", net.name});
  d.videoModel = req.video_model;
  for (const auto& usb : req.usb_devices) d.usb.push_back({usb.vendor_id, usb.product_id});
  for (const auto& pci : req.pci_devices) d.pci.push_back({pci.domain, pci.bus, pci.slot, pci.function});
  return d;
}

std::string renderDomainXml(const VMCreationRequest& req, const DomainPlatform& platform) {
  return virt::writeDomain(creationDomain(req, platform), virt::DefinitionLayout::Created);
}

}  // namespace tarvo::guard

#pragma once
// A new VM's request and the libvirt domain definition rendered from it. Every value
// from the request goes through the definition writer, so no request can add markup.

#include <cstdint>
#include <string>
#include <vector>

#include "common/virt/domain_definition.hpp"
#include "common/virt/platform.hpp"

namespace tarvo::guard {

struct NetworkInterfaceSpec {
  std::string name;
  std::string type;  // "network": a libvirt network; anything else: a bridge

  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("type", s.type);
  }
};

struct USBDevice {
  std::string vendor_id;   // hexadecimal, no prefix
  std::string product_id;

  static void fields(auto& s, auto& v) {
    v("vendor_id", s.vendor_id);
    v("product_id", s.product_id);
  }
};

struct PCIDevice {
  std::string domain;
  std::string bus;
  std::string slot;
  std::string function;

  static void fields(auto& s, auto& v) {
    v("domain", s.domain);
    v("bus", s.bus);
    v("slot", s.slot);
    v("function", s.function);
  }
};

struct VMCreationRequest {
  std::string uuid;
  std::string name;
  std::string target_host;
  int64_t memory_mb = 0;
  int64_t vcpus = 0;
  std::string firmware;
  std::string video_model;
  std::vector<NetworkInterfaceSpec> networks;
  std::string disk_path;
  std::string disk_size;
  std::string iso_full_path;
  bool enable_tpm = false;
  std::vector<USBDevice> usb_devices;
  std::vector<PCIDevice> pci_devices;
  int64_t sockets = 0;
  int64_t cores = 0;
  int64_t threads = 0;
  std::vector<std::string> depends_on;
  std::vector<std::string> affinity_with;
  std::vector<std::string> anti_affinity_with;
  int64_t boot_priority = 0;

  static void fields(auto& s, auto& v) {
    v("uuid", s.uuid);
    v("name", s.name);
    v("target_host", s.target_host);
    v("memory_mb", s.memory_mb);
    v("vcpus", s.vcpus);
    v("firmware", s.firmware);
    v("video_model", s.video_model);
    v("networks", s.networks);
    v("disk_path", s.disk_path);
    v("disk_size", s.disk_size);
    v("iso_full_path", s.iso_full_path);
    v("enable_tpm", s.enable_tpm);
    v("usb_devices", s.usb_devices);
    v("pci_devices", s.pci_devices);
    v("sockets", s.sockets);
    v("cores", s.cores);
    v("threads", s.threads);
    v("depends_on", s.depends_on);
    v("affinity_with", s.affinity_with);
    v("anti_affinity_with", s.anti_affinity_with);
    v("boot_priority", s.boot_priority);
  }
};

using virt::DomainPlatform;

// The domain a request describes on this platform; its CPU mode is host-passthrough when
// the platform names none.
virt::Domain creationDomain(const VMCreationRequest& req, const DomainPlatform& platform);

// That domain's definition in the created layout: a line break, then the <domain>
// element. Throws only when memory runs out.
std::string renderDomainXml(const VMCreationRequest& req, const DomainPlatform& platform);

}  // namespace tarvo::guard

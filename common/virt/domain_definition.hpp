#pragma once
// The libvirt domain definitions this system writes: a created VM's and an imported
// disk's. Both are described as a Domain and written by one writer on pugixml, so a value
// is always a value (no request can add markup) and the two differ only in what they
// describe and in their layout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::virt {

struct CpuTopology {
  int64_t sockets = 0;
  int64_t dies = 0;
  int64_t cores = 0;
  int64_t threads = 0;
};

struct DomainCpu {
  std::string mode;   // "" writes no mode
  std::string check;  // "" writes no check
  std::optional<CpuTopology> topology;
};

// A file-backed drive through QEMU's own driver.
struct DomainDisk {
  std::string device;  // "disk" or "cdrom"
  std::string format;  // the driver type: "qcow2", "raw"
  std::string cache;   // "" leaves the hypervisor's default
  std::string file;
  std::string targetDev;
  std::string targetBus;
  bool readonly = false;
  int bootOrder = 0;
};

// A virtio interface on a libvirt network or a host bridge.
struct DomainInterface {
  bool libvirtNetwork = false;
  std::string source;  // the network's or the bridge's name
};

// Host devices passed through; ids are hexadecimal without the "0x" the definition adds.
struct UsbHostdev {
  std::string vendor;
  std::string product;
};
struct PciHostdev {
  std::string domain;
  std::string bus;
  std::string slot;
  std::string function;
};

// An x86_64 guest of QEMU's emulator with ACPI, APIC and a VNC console on the loopback.
struct Domain {
  std::string type;  // "kvm", "qemu"
  std::string name;
  std::string uuid;
  int64_t memory = 0;
  std::string memoryUnit;  // "MiB", "KiB"
  int64_t vcpus = 0;
  std::optional<DomainCpu> cpu;  // unset: no <cpu> element
  bool uefi = false;
  std::string machine;
  bool tpm = false;  // a TPM 2.0 emulated by swtpm
  std::vector<DomainDisk> disks;
  std::vector<DomainInterface> interfaces;
  std::string videoModel;
  std::vector<UsbHostdev> usb;
  std::vector<PciHostdev> pci;
};

// Definitions on the shared storage were written in two layouts, one per path; each path
// keeps its own so that every file it writes stays what it was.
enum class DefinitionLayout {
  // pugixml's indented form after a line break and ending in one, "<x />", <cpu> after
  // <vcpu>, markup characters and control characters as pugixml's entities.
  Created,
  // Two-space indent, "<x/>", no final line break, <cpu> after <features>, markup as
  // xml::escape writes it and control characters as they are.
  Imported,
};

// Throws only when memory runs out.
std::string writeDomain(const Domain& domain, DefinitionLayout layout);

}  // namespace tarvo::virt

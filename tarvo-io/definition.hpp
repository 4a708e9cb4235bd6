#pragma once
// The libvirt definitions and the OVF descriptor the image tool writes, and what it
// reads back from stored definitions. Plain functions over texts.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/virt/platform.hpp"

namespace tarvo::io {

using virt::DomainPlatform;

// The definition of an imported VM, in the imported layout; it has a <cpu> element only
// when the platform names a CPU mode.
std::string importDefinition(const std::string& name, const std::string& uuid, const std::string& disk,
                             const DomainPlatform& platform = {});

// The OVF descriptor of an exported appliance whose disk member is vm + ".vmdk".
std::string ovfDescriptor(const std::string& vm);

// The first "disk" device with a source file; the error texts are the tool's own
// ("error parsing XML: ...", "no primary disk found").
Result<std::string> primaryDisk(const std::string& xml);

struct CloneNames {
  std::string source;     // VM name
  std::string clone;      // VM name
  std::string sourceDisk; // primary disk path of the source
  std::string cloneDisk;  // the clone's own disk path
  std::string uuid;       // the clone's new UUID
};

// The source's definition text rewritten for the clone: name, UUID, MAC addresses
// dropped, disk path and UEFI variable store renamed. Everything else is kept byte for byte.
std::string cloneDefinition(const std::string& sourceXml, const CloneNames& n);

// A disk of the definition the clone would share for writing with another VM: any disk
// that is not cloneDisk, not read-only and not shareable. Empty when there is none.
// A text that does not parse is reported as such.
std::string sharedWritableDisk(const std::string& xml, const std::string& cloneDisk);

}  // namespace tarvo::io

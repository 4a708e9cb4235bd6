// A stored definition as "tarvo-io clone" reads and rewrites it: the primary disk, the
// disks the clone would share, and the rewritten text.
#include <string>

#include "tarvo-io/definition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(reinterpret_cast<const char*>(data), size);
  auto disk = tarvo::io::primaryDisk(xml);
  tarvo::io::CloneNames n{.source = "web", .clone = "web-copy",
                          .sourceDisk = disk.valueOr("/VMSTORE/web.qcow2"),
                          .cloneDisk = "/VMSTORE/web-copy.qcow2",
                          .uuid = "44444444-4444-4444-8444-444444444444"};
  std::string clone = tarvo::io::cloneDefinition(xml, n);
  (void)tarvo::io::sharedWritableDisk(clone, n.cloneDisk);
  return 0;
}

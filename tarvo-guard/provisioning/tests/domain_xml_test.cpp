#include "tarvo-guard/provisioning/domain_xml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <filesystem>
#include <functional>

#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace tarvo::guard {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUuid = "8a3f1c2e-5b6d-4e7f-9a0b-1c2d3e4f5a6b";

VMCreationRequest request(const std::string& extraJson = "") {
  VMCreationRequest r;
  std::string body = R"({"name":"vm1","memory_mb":2048,"vcpus":2,"video_model":"virtio",)"
                     R"("disk_path":"/VMSTORE/images/vm1.qcow2","disk_size":"10G")" +
                     extraJson + "}";
  EXPECT_TRUE(json::fromJson(body, r).ok()) << body;
  r.uuid = kUuid;
  return r;
}

pugi::xml_document parse(const std::string& xml) {
  pugi::xml_document doc;
  auto ok = doc.load_string(xml.c_str());
  EXPECT_TRUE(ok) << ok.description() << "\n" << xml;
  return doc;
}

std::string at(const pugi::xml_document& doc, const char* xpath) {
  auto x = doc.select_node(xpath);
  if (!x) return "<missing " + std::string(xpath) + ">";
  return x.attribute() ? x.attribute().value() : x.node().text().get();
}

std::vector<std::string> all(const pugi::xml_document& doc, const char* xpath) {
  std::vector<std::string> out;
  for (auto x : doc.select_nodes(xpath)) out.push_back(x.attribute() ? x.attribute().value() : x.node().text().get());
  return out;
}

// libvirt's own schema check, on a file in a temporary directory.
std::string validate(const std::string& xml) {
  tarvo::testing::TempDir dir("tarvo-xml");
  std::string path = dir.write("domain.xml", xml);
  Command cmd;
  cmd.argv = {"virt-xml-validate", path, "domain"};
  cmd.mergeOutput = true;
  cmd.timeout = std::chrono::seconds(60);
  CommandResult r = processRunner().run(cmd);
  return r.ok() ? "" : r.errorText() + ": " + r.out;
}

const DomainPlatform kKvmDefaults{};
const DomainPlatform kTcgHost{"qemu", "pc-q35-7.2", ""};

struct Case {
  const char* what;
  std::string json;
  std::function<void(const pugi::xml_document&)> check;
};

TEST(DomainXml, RenderedDefinitionsAreValidAndCarryTheRequestUnchanged) {
  const Case cases[] = {
      {"minimal", "",
       [](const pugi::xml_document& d) {
         EXPECT_EQ(at(d, "/domain/name"), "vm1");
         EXPECT_EQ(at(d, "/domain/uuid"), kUuid);
         EXPECT_EQ(at(d, "/domain/memory"), "2048");
         EXPECT_EQ(at(d, "/domain/memory/@unit"), "MiB");
         EXPECT_EQ(at(d, "/domain/vcpu"), "2");
         EXPECT_EQ(at(d, "/domain/vcpu/@placement"), "static");
         EXPECT_FALSE(d.select_node("/domain/cpu/topology"));
         EXPECT_FALSE(d.select_node("/domain/os/@firmware"));
         EXPECT_EQ(at(d, "/domain/os/type"), "hvm");
         EXPECT_EQ(at(d, "/domain/os/type/@arch"), "x86_64");
         EXPECT_TRUE(d.select_node("/domain/features/acpi"));
         EXPECT_TRUE(d.select_node("/domain/features/apic"));
         EXPECT_EQ(at(d, "/domain/devices/emulator"), "/usr/bin/qemu-system-x86_64");
         EXPECT_FALSE(d.select_node("/domain/devices/tpm"));
         EXPECT_THAT(all(d, "/domain/devices/disk/@device"), ElementsAre("disk"));
         EXPECT_EQ(at(d, "/domain/devices/disk/source/@file"), "/VMSTORE/images/vm1.qcow2");
         EXPECT_EQ(at(d, "/domain/devices/disk/driver/@type"), "qcow2");
         EXPECT_EQ(at(d, "/domain/devices/disk/driver/@cache"), "none");
         EXPECT_EQ(at(d, "/domain/devices/disk/target/@dev"), "vda");
         EXPECT_EQ(at(d, "/domain/devices/disk/boot/@order"), "1");
         EXPECT_THAT(all(d, "/domain/devices/interface"), IsEmpty());
         EXPECT_EQ(at(d, "/domain/devices/graphics/@type"), "vnc");
         EXPECT_EQ(at(d, "/domain/devices/graphics/@port"), "-1");
         EXPECT_EQ(at(d, "/domain/devices/graphics/@listen"), "127.0.0.1");
         EXPECT_EQ(at(d, "/domain/devices/graphics/listen/@address"), "127.0.0.1");
         EXPECT_EQ(at(d, "/domain/devices/video/model/@type"), "virtio");
         EXPECT_EQ(at(d, "/domain/devices/video/model/@primary"), "yes");
         EXPECT_THAT(all(d, "/domain/devices/hostdev"), IsEmpty());
       }},
      {"uefi and tpm", R"(,"firmware":"uefi","enable_tpm":true)",
       [](const pugi::xml_document& d) {
         EXPECT_EQ(at(d, "/domain/os/@firmware"), "efi");
         EXPECT_EQ(at(d, "/domain/devices/tpm/@model"), "tpm-crb");
         EXPECT_EQ(at(d, "/domain/devices/tpm/backend/@type"), "emulator");
         EXPECT_EQ(at(d, "/domain/devices/tpm/backend/@version"), "2.0");
       }},
      {"only the exact text uefi selects efi", R"(,"firmware":"UEFI")",
       [](const pugi::xml_document& d) { EXPECT_FALSE(d.select_node("/domain/os/@firmware")); }},
      {"iso boots first", R"(,"iso_full_path":"/VMSTORE/iso/debian 12.iso")",
       [](const pugi::xml_document& d) {
         EXPECT_THAT(all(d, "/domain/devices/disk/@device"), ElementsAre("disk", "cdrom"));
         EXPECT_EQ(at(d, "/domain/devices/disk[@device='disk']/boot/@order"), "2");
         EXPECT_EQ(at(d, "/domain/devices/disk[@device='cdrom']/boot/@order"), "1");
         EXPECT_EQ(at(d, "/domain/devices/disk[@device='cdrom']/source/@file"), "/VMSTORE/iso/debian 12.iso");
         EXPECT_EQ(at(d, "/domain/devices/disk[@device='cdrom']/target/@bus"), "sata");
         EXPECT_TRUE(d.select_node("/domain/devices/disk[@device='cdrom']/readonly"));
       }},
      {"two interfaces of each kind",
       R"(,"networks":[{"name":"default","type":"network"},{"name":"br0","type":"bridge"},)"
       R"({"name":"br1","type":""},{"name":"lan","type":"network"},{"name":"br2","type":"Network"}])",
       [](const pugi::xml_document& d) {
         EXPECT_THAT(all(d, "/domain/devices/interface/@type"),
                     ElementsAre("network", "bridge", "bridge", "network", "bridge"));
         EXPECT_THAT(all(d, "/domain/devices/interface/source/@network"), ElementsAre("default", "lan"));
         EXPECT_THAT(all(d, "/domain/devices/interface/source/@bridge"), ElementsAre("br0", "br1", "br2"));
         EXPECT_THAT(all(d, "/domain/devices/interface/model/@type"),
                     ElementsAre("virtio", "virtio", "virtio", "virtio", "virtio"));
       }},
      {"usb and pci passthrough",
       R"(,"usb_devices":[{"vendor_id":"046d","product_id":"c52b"},{"vendor_id":"1d6b","product_id":"0002"}],)"
       R"("pci_devices":[{"domain":"0000","bus":"03","slot":"00","function":"1"}])",
       [](const pugi::xml_document& d) {
         EXPECT_THAT(all(d, "/domain/devices/hostdev/@type"), ElementsAre("usb", "usb", "pci"));
         EXPECT_THAT(all(d, "/domain/devices/hostdev[@type='usb']/source/vendor/@id"), ElementsAre("0x046d", "0x1d6b"));
         EXPECT_THAT(all(d, "/domain/devices/hostdev[@type='usb']/source/product/@id"), ElementsAre("0xc52b", "0x0002"));
         EXPECT_EQ(at(d, "/domain/devices/hostdev[@type='pci']/@managed"), "yes");
         EXPECT_EQ(at(d, "/domain/devices/hostdev[@type='pci']/source/address/@domain"), "0x0000");
         EXPECT_EQ(at(d, "/domain/devices/hostdev[@type='pci']/source/address/@bus"), "0x03");
         EXPECT_EQ(at(d, "/domain/devices/hostdev[@type='pci']/source/address/@slot"), "0x00");
         EXPECT_EQ(at(d, "/domain/devices/hostdev[@type='pci']/source/address/@function"), "0x1");
       }},
      {"cpu topology", R"(,"sockets":2,"cores":4,"threads":2)",
       [](const pugi::xml_document& d) {
         EXPECT_EQ(at(d, "/domain/cpu/topology/@sockets"), "2");
         EXPECT_EQ(at(d, "/domain/cpu/topology/@dies"), "1");
         EXPECT_EQ(at(d, "/domain/cpu/topology/@cores"), "4");
         EXPECT_EQ(at(d, "/domain/cpu/topology/@threads"), "2");
       }},
      {"no topology with a zero count", R"(,"sockets":2,"cores":4,"threads":0)",
       [](const pugi::xml_document& d) { EXPECT_FALSE(d.select_node("/domain/cpu/topology")); }},
      {"markup characters stay values",
       R"(,"name":"a&b'c<d>e\"f","video_model":"vga' x='1","disk_path":"/img/<x>&'\".qcow2",)"
       R"("iso_full_path":"/iso/</source>.iso","networks":[{"name":"br'0\"<>&","type":"bridge"}],)"
       R"("usb_devices":[{"vendor_id":"1'/><evil/>","product_id":"&amp;"}])",
       [](const pugi::xml_document& d) {
         EXPECT_EQ(at(d, "/domain/name"), "a&b'c<d>e\"f");
         EXPECT_EQ(at(d, "/domain/devices/video/model/@type"), "vga' x='1");
         EXPECT_FALSE(d.select_node("/domain/devices/video/model/@x"));
         EXPECT_EQ(at(d, "/domain/devices/disk[@device='disk']/source/@file"), "/img/<x>&'\".qcow2");
         EXPECT_EQ(at(d, "/domain/devices/disk[@device='cdrom']/source/@file"), "/iso/</source>.iso");
         EXPECT_EQ(at(d, "/domain/devices/interface/source/@bridge"), "br'0\"<>&");
         EXPECT_EQ(at(d, "/domain/devices/hostdev/source/vendor/@id"), "0x1'/><evil/>");
         EXPECT_EQ(at(d, "/domain/devices/hostdev/source/product/@id"), "0x&amp;");
         EXPECT_FALSE(d.select_node("//evil"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VMCreationRequest req = request(c.json);
    for (const DomainPlatform* platform : {&kKvmDefaults, &kTcgHost}) {
      const std::string xml = renderDomainXml(req, *platform);
      ASSERT_FALSE(xml.empty());
      EXPECT_EQ(xml[0], '\n');
      // USB ids that are not hexadecimal cannot pass the schema; the rest must.
      if (std::string(c.what) != "markup characters stay values") {
        EXPECT_EQ(validate(xml), "") << xml;
      }
      auto doc = parse(xml);
      c.check(doc);
    }
  }
}

TEST(DomainXml, MarkupInNameAndPathsStillGivesAValidDocument) {
  // The hostile values above where the schema allows any text (libvirt's own name rules
  // refuse such bridge names and device ids, whatever the escaping).
  VMCreationRequest req = request(
      R"(,"name":"a&b'c<d>e\"f","video_model":"vga","disk_path":"/img/<x>&'\".qcow2",)"
      R"("iso_full_path":"/iso/</source>.iso","networks":[{"name":"br0","type":"bridge"}])");
  for (const DomainPlatform* platform : {&kKvmDefaults, &kTcgHost}) {
    std::string xml = renderDomainXml(req, *platform);
    EXPECT_EQ(validate(xml), "") << xml;
    auto d = parse(xml);
    EXPECT_EQ(at(d, "/domain/name"), req.name);
    EXPECT_EQ(at(d, "/domain/devices/disk[@device='disk']/source/@file"), req.disk_path);
    EXPECT_EQ(at(d, "/domain/devices/disk[@device='cdrom']/source/@file"), req.iso_full_path);
  }
}

// The definitions the cases below pin.
const char* const kEveryDevice =
    "\n"
    "<domain type='kvm'>\n"
    "  <name>vm1</name>\n"
    "  <uuid>8a3f1c2e-5b6d-4e7f-9a0b-1c2d3e4f5a6b</uuid>\n"
    "  <memory unit='MiB'>2048</memory>\n"
    "  <vcpu placement='static'>2</vcpu>\n"
    "  <cpu mode='host-passthrough' check='none'>\n"
    "    <topology sockets='2' dies='1' cores='4' threads='2' />\n"
    "  </cpu>\n"
    "  <os firmware='efi'>\n"
    "    <type arch='x86_64' machine='pc-q35-8.0'>hvm</type>\n"
    "  </os>\n"
    "  <features>\n"
    "    <acpi />\n"
    "    <apic />\n"
    "  </features>\n"
    "  <devices>\n"
    "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
    "    <tpm model='tpm-crb'>\n"
    "      <backend type='emulator' version='2.0' />\n"
    "    </tpm>\n"
    "    <disk type='file' device='disk'>\n"
    "      <driver name='qemu' type='qcow2' cache='none' />\n"
    "      <source file='/VMSTORE/images/vm1.qcow2' />\n"
    "      <target dev='vda' bus='virtio' />\n"
    "      <boot order='2' />\n"
    "    </disk>\n"
    "    <disk type='file' device='cdrom'>\n"
    "      <driver name='qemu' type='raw' />\n"
    "      <source file='/VMSTORE/iso/debian 12.iso' />\n"
    "      <target dev='sda' bus='sata' />\n"
    "      <readonly />\n"
    "      <boot order='1' />\n"
    "    </disk>\n"
    "    <interface type='network'>\n"
    "      <source network='default' />\n"
    "      <model type='virtio' />\n"
    "    </interface>\n"
    "    <interface type='bridge'>\n"
    "      <source bridge='br0' />\n"
    "      <model type='virtio' />\n"
    "    </interface>\n"
    "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>\n"
    "      <listen type='address' address='127.0.0.1' />\n"
    "    </graphics>\n"
    "    <video>\n"
    "      <model type='virtio' heads='1' primary='yes' />\n"
    "    </video>\n"
    "    <hostdev mode='subsystem' type='usb' managed='yes'>\n"
    "      <source>\n"
    "        <vendor id='0x046d' />\n"
    "        <product id='0xc52b' />\n"
    "      </source>\n"
    "    </hostdev>\n"
    "    <hostdev mode='subsystem' type='pci' managed='yes'>\n"
    "      <source>\n"
    "        <address domain='0x0000' bus='0x03' slot='0x00' function='0x1' />\n"
    "      </source>\n"
    "    </hostdev>\n"
    "  </devices>\n"
    "</domain>\n";

const char* const kMinimalWithoutKvm =
    "\n"
    "<domain type='qemu'>\n"
    "  <name>vm1</name>\n"
    "  <uuid>8a3f1c2e-5b6d-4e7f-9a0b-1c2d3e4f5a6b</uuid>\n"
    "  <memory unit='MiB'>2048</memory>\n"
    "  <vcpu placement='static'>2</vcpu>\n"
    "  <cpu />\n"
    "  <os>\n"
    "    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>\n"
    "  </os>\n"
    "  <features>\n"
    "    <acpi />\n"
    "    <apic />\n"
    "  </features>\n"
    "  <devices>\n"
    "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
    "    <disk type='file' device='disk'>\n"
    "      <driver name='qemu' type='qcow2' cache='none' />\n"
    "      <source file='/VMSTORE/images/vm1.qcow2' />\n"
    "      <target dev='vda' bus='virtio' />\n"
    "      <boot order='1' />\n"
    "    </disk>\n"
    "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>\n"
    "      <listen type='address' address='127.0.0.1' />\n"
    "    </graphics>\n"
    "    <video>\n"
    "      <model type='virtio' heads='1' primary='yes' />\n"
    "    </video>\n"
    "  </devices>\n"
    "</domain>\n";

const char* const kMarkupEverywhere =
    "\n"
    "<domain type='kvm&apos;\"'>\n"
    "  <name>a&amp;b'c&lt;d&gt;e\"f&#01;</name>\n"
    "  <uuid>8a3f1c2e-5b6d-4e7f-9a0b-1c2d3e4f5a6b</uuid>\n"
    "  <memory unit='MiB'>2048</memory>\n"
    "  <vcpu placement='static'>2</vcpu>\n"
    "  <cpu mode='a&apos;b\"c&lt;d>&amp;&#09;e' check='none'>\n"
    "    <topology sockets='1' dies='1' cores='1' threads='1' />\n"
    "  </cpu>\n"
    "  <os>\n"
    "    <type arch='x86_64' machine='pc&lt;&amp;>&#01;'>hvm</type>\n"
    "  </os>\n"
    "  <features>\n"
    "    <acpi />\n"
    "    <apic />\n"
    "  </features>\n"
    "  <devices>\n"
    "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
    "    <disk type='file' device='disk'>\n"
    "      <driver name='qemu' type='qcow2' cache='none' />\n"
    "      <source file='/img/&lt;x>&amp;&apos;\".qcow2&#09;' />\n"
    "      <target dev='vda' bus='virtio' />\n"
    "      <boot order='2' />\n"
    "    </disk>\n"
    "    <disk type='file' device='cdrom'>\n"
    "      <driver name='qemu' type='raw' />\n"
    "      <source file='/iso/&lt;/source>&#10;.iso' />\n"
    "      <target dev='sda' bus='sata' />\n"
    "      <readonly />\n"
    "      <boot order='1' />\n"
    "    </disk>\n"
    "    <interface type='bridge'>\n"
    "      <source bridge='br&apos;0\"&lt;>&amp;' />\n"
    "      <model type='virtio' />\n"
    "    </interface>\n"
    "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>\n"
    "      <listen type='address' address='127.0.0.1' />\n"
    "    </graphics>\n"
    "    <video>\n"
    "      <model type='vga&apos; x=&apos;1' heads='1' primary='yes' />\n"
    "    </video>\n"
    "    <hostdev mode='subsystem' type='usb' managed='yes'>\n"
    "      <source>\n"
    "        <vendor id='0x1&apos;/>&lt;evil/>' />\n"
    "        <product id='0x&amp;amp;' />\n"
    "      </source>\n"
    "    </hostdev>\n"
    "    <hostdev mode='subsystem' type='pci' managed='yes'>\n"
    "      <source>\n"
    "        <address domain='0x&lt;' bus='0x>' slot='0x&apos;' function='0x\"' />\n"
    "      </source>\n"
    "    </hostdev>\n"
    "  </devices>\n"
    "</domain>\n";

// The exact bytes written today, so a change of how the document is produced cannot
// change a definition file.
TEST(DomainXml, DefinitionTextIsPinned) {
  const DomainPlatform odd{"kvm'\"", "pc<&>\x01", "a'b\"c<d>&\te"};
  const struct {
    const char* what;
    std::string json;
    const DomainPlatform& platform;
    const char* want;
  } cases[] = {
      {"every device", R"(,"firmware":"uefi","enable_tpm":true,"iso_full_path":"/VMSTORE/iso/debian 12.iso",)"
       R"("networks":[{"name":"default","type":"network"},{"name":"br0","type":"bridge"}],)"
       R"("usb_devices":[{"vendor_id":"046d","product_id":"c52b"}],)"
       R"("pci_devices":[{"domain":"0000","bus":"03","slot":"00","function":"1"}],"sockets":2,"cores":4,"threads":2)",
       kKvmDefaults, kEveryDevice},
      {"minimal on a host without KVM", "", kTcgHost, kMinimalWithoutKvm},
      {"markup and control characters in every value",
       R"(,"name":"a&b'c<d>e\"f\u0001","video_model":"vga' x='1","disk_path":"/img/<x>&'\".qcow2\t",)"
       R"("iso_full_path":"/iso/</source>\n.iso","networks":[{"name":"br'0\"<>&","type":"bridge"}],)"
       R"("usb_devices":[{"vendor_id":"1'/><evil/>","product_id":"&amp;"}],)"
       R"("pci_devices":[{"domain":"<","bus":">","slot":"'","function":"\""}],"sockets":1,"cores":1,"threads":1)",
       odd, kMarkupEverywhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(renderDomainXml(request(c.json), c.platform), c.want);
  }
}

TEST(DomainXml, PlatformSettingsNameTheDomainTypeMachineAndCpu) {
  const VMCreationRequest req = request(R"(,"sockets":1,"cores":2,"threads":1)");
  auto kvm = parse(renderDomainXml(req, kKvmDefaults));
  EXPECT_EQ(at(kvm, "/domain/@type"), "kvm");
  EXPECT_EQ(at(kvm, "/domain/os/type/@machine"), "pc-q35-8.0");
  EXPECT_EQ(at(kvm, "/domain/cpu/@mode"), "host-passthrough");
  EXPECT_EQ(at(kvm, "/domain/cpu/@check"), "none");

  auto tcg = parse(renderDomainXml(req, kTcgHost));
  EXPECT_EQ(at(tcg, "/domain/@type"), "qemu");
  EXPECT_EQ(at(tcg, "/domain/os/type/@machine"), "pc-q35-7.2");
  EXPECT_FALSE(tcg.select_node("/domain/cpu/@mode"));
  EXPECT_FALSE(tcg.select_node("/domain/cpu/@check"));
  EXPECT_EQ(at(tcg, "/domain/cpu/topology/@cores"), "2");
}

}  // namespace
}  // namespace tarvo::guard

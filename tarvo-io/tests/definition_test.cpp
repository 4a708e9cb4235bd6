#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "tarvo-io/definition.hpp"

using namespace tarvo::io;

namespace {

const char* const kImported =
    "<domain type='kvm'>\n"
    "  <name>web</name>\n"
    "  <uuid>0b5f7e4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b</uuid>\n"
    "  <memory unit='KiB'>4194304</memory>\n"
    "  <vcpu placement='static'>2</vcpu>\n"
    "  <os>\n"
    "    <type arch='x86_64' machine='pc-q35-8.0'>hvm</type>\n"
    "  </os>\n"
    "  <features>\n"
    "    <acpi/>\n"
    "    <apic/>\n"
    "  </features>\n"
    "  <devices>\n"
    "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
    "    <disk type='file' device='disk'>\n"
    "      <driver name='qemu' type='qcow2'/>\n"
    "      <source file='/VMSTORE/web.qcow2'/>\n"
    "      <target dev='vda' bus='virtio'/>\n"
    "      <boot order='1'/>\n"
    "    </disk>\n"
    "    <interface type='bridge'>\n"
    "      <source bridge='br-int'/>\n"
    "      <model type='virtio'/>\n"
    "    </interface>\n"
    "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>\n"
    "      <listen type='address' address='127.0.0.1'/>\n"
    "    </graphics>\n"
    "    <video>\n"
    "      <model type='qxl' heads='1' primary='yes'/>\n"
    "    </video>\n"
    "  </devices>\n"
    "</domain>";

const char* const kUuid = "0b5f7e4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

pugi::xml_node domainOf(pugi::xml_document& doc, const std::string& text) {
  pugi::xml_parse_result r = doc.load_string(text.c_str());
  EXPECT_TRUE(r) << r.description() << "\n" << text;
  return doc.child("domain");
}

}  // namespace

TEST(ImportDefinition, WithoutSettingsIsTheFixedText) {
  EXPECT_EQ(importDefinition("web", kUuid, "/VMSTORE/web.qcow2"), kImported);
  // Names and paths without special characters come out unchanged.
  EXPECT_EQ(importDefinition("db-01_x.y", kUuid, "/VMSTORE/db-01_x.y.qcow2"),
            replaced(kImported, "web", "db-01_x.y"));
}

TEST(ImportDefinition, PlatformSettings) {
  std::string text = importDefinition("web", kUuid, "/VMSTORE/web.qcow2", {"qemu", "pc-q35-7.2", ""});
  std::string want = replaced(kImported, "type='kvm'", "type='qemu'");
  want = replaced(want, "pc-q35-8.0", "pc-q35-7.2");
  want = replaced(want, "  </features>\n", "  </features>\n  <cpu/>\n");
  EXPECT_EQ(text, want);

  text = importDefinition("web", kUuid, "/VMSTORE/web.qcow2", {"", "", "host-passthrough"});
  EXPECT_EQ(text, replaced(kImported, "  </features>\n", "  </features>\n  <cpu mode='host-passthrough'/>\n"));
}

TEST(ImportDefinition, ValuesNeedingEscapesStayValues) {
  struct Case {
    std::string name, disk;
  } cases[] = {
      {"R&D", "/VMSTORE/R&D.qcow2"},
      {"it's <x>", "/data/it's \"q\".qcow2"},
      // A name that tries to close the element and add a device of its own.
      {"x</name><devices><disk type='file' device='disk'><source file='/dev/sda'/></disk></devices><name>y",
       "/VMSTORE/x.qcow2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    pugi::xml_node d = domainOf(doc, importDefinition(c.name, kUuid, c.disk));
    EXPECT_EQ(std::string(d.child_value("name")), c.name);
    EXPECT_EQ(std::string(d.child("devices").child("disk").child("source").attribute("file").value()), c.disk);
    EXPECT_EQ(std::distance(d.children("devices").begin(), d.children("devices").end()), 1);
    EXPECT_EQ(std::distance(d.child("devices").children("disk").begin(), d.child("devices").children("disk").end()),
              1);
  }
}

// Markup and control characters in every value, pinned to the bytes written today: the
// entities are the numeric ones and control characters pass as they are.
TEST(ImportDefinition, EscapedTextIsPinned) {
  const DomainPlatform odd{"kvm'\"", "pc<&>\x01", "a'b\"c<d>&\te"};
  EXPECT_EQ(importDefinition("it's \"q\" <x> & \x01\ty", "<uuid>&", "/data/it's \"q\"\n<&>.qcow2", odd),
            "<domain type='kvm&#39;&#34;'>\n"
            "  <name>it&#39;s &#34;q&#34; &lt;x&gt; &amp; \x01\ty</name>\n"
            "  <uuid>&lt;uuid&gt;&amp;</uuid>\n"
            "  <memory unit='KiB'>4194304</memory>\n"
            "  <vcpu placement='static'>2</vcpu>\n"
            "  <os>\n"
            "    <type arch='x86_64' machine='pc&lt;&amp;&gt;\x01'>hvm</type>\n"
            "  </os>\n"
            "  <features>\n"
            "    <acpi/>\n"
            "    <apic/>\n"
            "  </features>\n"
            "  <cpu mode='a&#39;b&#34;c&lt;d&gt;&amp;\te'/>\n"
            "  <devices>\n"
            "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
            "    <disk type='file' device='disk'>\n"
            "      <driver name='qemu' type='qcow2'/>\n"
            "      <source file='/data/it&#39;s &#34;q&#34;\n"
            "&lt;&amp;&gt;.qcow2'/>\n"
            "      <target dev='vda' bus='virtio'/>\n"
            "      <boot order='1'/>\n"
            "    </disk>\n"
            "    <interface type='bridge'>\n"
            "      <source bridge='br-int'/>\n"
            "      <model type='virtio'/>\n"
            "    </interface>\n"
            "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>\n"
            "      <listen type='address' address='127.0.0.1'/>\n"
            "    </graphics>\n"
            "    <video>\n"
            "      <model type='qxl' heads='1' primary='yes'/>\n"
            "    </video>\n"
            "  </devices>\n"
            "</domain>");
}

TEST(Ovf, DescriptorText) {
  EXPECT_EQ(ovfDescriptor("web"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<Envelope vmw:buildId=\"build-00000\" xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
            "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" xmlns:vmw=\"http://www.vmware.com/schema/ovf\">"
            "<References><File ovf:href=\"web.vmdk\" ovf:id=\"file1\"/></References>"
            "<DiskSection><Info>Disk</Info><Disk ovf:diskId=\"vmdisk1\" ovf:fileRef=\"file1\" "
            "ovf:format=\"http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized\"/>"
            "</DiskSection><VirtualSystem ovf:id=\"web\"><Info>Tarvo-HV Export</Info><Name>web</Name>"
            "</VirtualSystem></Envelope>");

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(ovfDescriptor("R&D \"<x>\"").c_str()));
  pugi::xml_node vs = doc.child("Envelope").child("VirtualSystem");
  EXPECT_EQ(std::string(vs.child_value("Name")), "R&D \"<x>\"");
  EXPECT_EQ(std::string(doc.child("Envelope").child("References").child("File").attribute("ovf:href").value()),
            "R&D \"<x>\".vmdk");
}

TEST(PrimaryDisk, Lookup) {
  struct Case {
    const char* name;
    std::string xml;
    std::string disk;   // empty: an error is expected
    std::string error;  // prefix of the error
  } cases[] = {
      {"cd-rom before the disk",
       "<domain><devices><disk type='file' device='cdrom'><source file='/iso/x.iso'/></disk>"
       "<disk type='file' device='disk'><source file='/VMSTORE/a.qcow2'/></disk></devices></domain>",
       "/VMSTORE/a.qcow2", ""},
      {"empty source passed over",
       "<domain><devices><disk device='disk'><source file=''/></disk><disk device='disk'/>"
       "<disk device='disk'><source file='/b.qcow2'/></disk></devices></domain>",
       "/b.qcow2", ""},
      {"escaped path", "<domain><devices><disk device='disk'><source file='/VMSTORE/R&amp;D.qcow2'/></disk></devices></domain>",
       "/VMSTORE/R&D.qcow2", ""},
      {"only a floppy", "<domain><devices><disk device='floppy'><source file='/f.img'/></disk></devices></domain>", "",
       "no primary disk found"},
      {"not XML", "<domain><devices>", "", "error parsing XML: "},
      {"another root", "<network><devices/></network>", "",
       "error parsing XML: expected element type <domain> but have <network>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = primaryDisk(c.xml);
    if (c.disk.empty()) {
      EXPECT_FALSE(disk);
      EXPECT_EQ(disk.error().substr(0, c.error.size()), c.error);
    } else {
      ASSERT_TRUE(disk) << disk.error();
      EXPECT_EQ(*disk, c.disk);
    }
  }
}

namespace {

const char* const kSource =
    "<domain type='kvm'>\n"
    "  <name>web</name>\n"
    "  <uuid>11111111-2222-4333-8444-555555555555</uuid>\n"
    "  <os>\n"
    "    <loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE.fd</loader>\n"
    "    <nvram>/var/lib/libvirt/qemu/nvram/web_VARS.fd</nvram>\n"
    "  </os>\n"
    "  <devices>\n"
    "    <disk type='file' device='disk'>\n"
    "      <source file='/VMSTORE/web.qcow2'/>\n"
    "    </disk>\n"
    "    <interface type='bridge'>\n"
    "      <mac address='52:54:00:aa:bb:01'/>\n"
    "    </interface>\n"
    "    <interface type='bridge'>\n"
    "      <mac address='52:54:00:aa:bb:02'  />\n"
    "    </interface>\n"
    "  </devices>\n"
    "</domain>";

const CloneNames kNames{"web", "web2", "/VMSTORE/web.qcow2", "/VMSTORE/web2.qcow2",
                        "99999999-8888-4777-8666-555555555555"};

}  // namespace

TEST(CloneDefinition, Rewrites) {
  EXPECT_EQ(cloneDefinition(kSource, kNames),
            "<domain type='kvm'>\n"
            "  <name>web2</name>\n"
            "  <uuid>99999999-8888-4777-8666-555555555555</uuid>\n"
            "  <os>\n"
            "    <loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE.fd</loader>\n"
            "    <nvram>/var/lib/libvirt/qemu/nvram/web2_VARS.fd</nvram>\n"
            "  </os>\n"
            "  <devices>\n"
            "    <disk type='file' device='disk'>\n"
            "      <source file='/VMSTORE/web2.qcow2'/>\n"
            "    </disk>\n"
            "    <interface type='bridge'>\n"
            "          </interface>\n"
            "    <interface type='bridge'>\n"
            "          </interface>\n"
            "  </devices>\n"
            "</domain>");
}

TEST(CloneDefinition, UuidAddedAfterTheNameWhenMissing) {
  std::string src = "<domain>\n  <name>web</name>\n  <memory>1</memory>\n</domain>";
  EXPECT_EQ(cloneDefinition(src, kNames),
            "<domain>\n  <name>web2</name>\n  <uuid>99999999-8888-4777-8666-555555555555</uuid>\n"
            "  <memory>1</memory>\n</domain>");
}

TEST(CloneDefinition, MatchesStayOnOneLineAndLongLinesAreFine) {
  const std::string longText(1 << 20, 'x');  // once overflowed the stack of the matcher
  struct Case {
    std::string src;
    std::string want;
  } cases[] = {
      {"<domain><name>" + longText + "</name><uuid>" + longText + "</uuid></domain>",
       "<domain><name>web2</name><uuid>99999999-8888-4777-8666-555555555555</uuid></domain>"},
      {"<d>\n<mac address='" + longText + "'  \n />\n<mac address=''/></d>", "<d>\n<mac address=''/></d>"},
      // A name element split over lines is no match; the next one on one line is.
      {"<name>a\n</name> <name>b</name>\n<uuid>u</uuid>",
       "<name>a\n</name> <name>web2</name>\n<uuid>99999999-8888-4777-8666-555555555555</uuid>"},
      {"<name>a\r</name><name>a</name>", "<name>a\r</name><name>web2</name>\n  <uuid>99999999-8888-4777-8666-555555555555</uuid>"},
      {"<mac address='a'x/><mac address='b'\t/>", "<mac address='a'x/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloneDefinition(c.src, kNames), c.want) << c.src.substr(0, 60);
}

TEST(CloneDefinition, EscapedNamesAndPaths) {
  // The source's disk path and name written with XML escapes are rewritten too, and a
  // clone name needing escapes stays a well-formed value.
  std::string src =
      "<domain>\n  <name>R&amp;D</name>\n  <os><nvram>/nv/R&amp;D_VARS.fd</nvram></os>\n"
      "  <devices><disk type='file' device='disk'><source file='/VMSTORE/R&amp;D.qcow2'/></disk></devices>\n"
      "</domain>";
  CloneNames n{"R&D", "R&D <2>", "/VMSTORE/R&D.qcow2", "/VMSTORE/R&D <2>.qcow2", "99999999-8888-4777-8666-555555555555"};
  std::string out = cloneDefinition(src, n);
  pugi::xml_document doc;
  pugi::xml_node d = domainOf(doc, out);
  EXPECT_EQ(std::string(d.child_value("name")), "R&D <2>");
  EXPECT_EQ(std::string(d.child("os").child_value("nvram")), "/nv/R&D <2>_VARS.fd");
  EXPECT_EQ(std::string(d.child("devices").child("disk").child("source").attribute("file").value()),
            "/VMSTORE/R&D <2>.qcow2");
  EXPECT_EQ(sharedWritableDisk(out, n.cloneDisk), "");
}

TEST(CloneDefinition, SharedWritableDisks) {
  auto dom = [](const std::string& disks) { return "<domain><devices>" + disks + "</devices></domain>"; };
  const std::string own = "<disk type='file' device='disk'><source file='/VMSTORE/web2.qcow2'/></disk>";
  struct Case {
    const char* name;
    std::string xml;
    std::string shared;
  } cases[] = {
      {"only its own disk", dom(own), ""},
      {"a second writable disk", dom(own + "<disk type='file' device='disk'><source file='/VMSTORE/data.qcow2'/></disk>"),
       "/VMSTORE/data.qcow2"},
      {"a host block device", dom(own + "<disk type='block' device='disk'><source dev='/dev/sdb'/></disk>"), "/dev/sdb"},
      {"read-only", dom(own + "<disk device='disk'><source file='/d.img'/><readonly/></disk>"), ""},
      {"shareable", dom(own + "<disk device='disk'><source file='/d.img'/><shareable/></disk>"), ""},
      {"cd-rom", dom(own + "<disk device='cdrom'><source file='/x.iso'/></disk>"), ""},
      {"empty drive", dom(own + "<disk device='floppy'/>"), ""},
      {"writable floppy", dom(own + "<disk device='floppy'><source file='/f.img'/></disk>"), "/f.img"},
      {"the source's disk left in place", dom("<disk device='disk'><source file='/VMSTORE/web.qcow2'/></disk>"),
       "/VMSTORE/web.qcow2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharedWritableDisk(c.xml, "/VMSTORE/web2.qcow2"), c.shared);
  }
}

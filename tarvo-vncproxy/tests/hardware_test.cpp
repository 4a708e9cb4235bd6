#include "tarvo-vncproxy/hardware.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "tarvo-vncproxy/routes.hpp"
#include "tarvo-vncproxy/tests/fixture.hpp"

namespace tarvo::vncproxy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// lsusb of a desktop with a keyboard receiver, a scanner behind an external hub and a
// serial adapter; two devices usb.ids does not name.
constexpr const char* kLsusb =
    "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n"
    "Bus 001 Device 007: ID 046d:c52b Logitech, Inc. Unifying Receiver\n"
    "Bus 001 Device 004: ID 2109:2813 VIA Labs, Inc. VL813 Hub\n"
    "Bus 001 Device 009: ID 04a9:1909 Canon, Inc. CanoScan LiDE 110\n"
    "Bus 001 Device 005: ID 1a86:7523 QinHeng Electronics CH340 serial converter\n"
    "Bus 001 Device 002: ID 8087:0024 Intel Corp. Integrated Rate Matching Hub\n"
    "Bus 001 Device 010: ID 16c0:05df Van Ooijen Technische Informatica Hubble Camera\n"
    "Bus 001 Device 011: ID 0424:2514 HUB\n"
    "Bus 001 Device 012: ID 0424:2515 Hubble-Station\n"
    "Bus 001 Device 013: ID 1234:5678  \n"
    "Bus 001 Device 014: ID abcd:ef01\n"
    "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";

// lspci -D -nn of a workstation with a graphics card, plus this test's odd lines.
constexpr const char* kLspci =
    "0000:00:00.0 Host bridge [0600]: Intel Corporation 8th Gen Core Processor Host Bridge/DRAM Registers "
    "[8086:3ec2] (rev 07)\n"
    "0000:00:01.0 PCI bridge [0604]: Intel Corporation 6th-10th Gen Core Processor PCIe Controller (x16) "
    "[8086:1901] (rev 07)\n"
    "0000:00:08.0 System peripheral [0880]: Intel Corporation Xeon E3-1200 v5/v6 / E3-1500 v5 / 6th/7th/8th Gen "
    "Core Processor Gaussian Mixture Model [8086:1911]\n"
    "0000:00:14.0 USB controller [0c03]: Intel Corporation Cannon Lake PCH USB 3.1 xHCI Host Controller "
    "[8086:a36d] (rev 10)\n"
    "0000:00:14.2 RAM memory [0500]: Intel Corporation Cannon Lake PCH Shared SRAM [8086:a36f] (rev 10)\n"
    "0000:00:1f.0 ISA bridge [0601]: Intel Corporation Z390 Chipset LPC/eSPI Controller [8086:a305] (rev 10)\n"
    "0000:00:1f.3 Audio device [0403]: Intel Corporation Cannon Lake PCH cAVS [8086:a348] (rev 10)\n"
    "0000:00:1f.4 SMBus [0c05]: Intel Corporation Cannon Lake PCH SMBus Controller [8086:a323] (rev 10)\n"
    "\n"
    "0000:01:00.0 VGA compatible controller [0300]: NVIDIA Corporation TU117GLM [Quadro T1000 Mobile] "
    "[10de:1eb8] (rev a1)\n"
    "0000:02:00.0 Non-Volatile memory controller [0108]: Samsung Electronics Co Ltd NVMe SSD Controller "
    "SM981/PM981/PM983 [144d:a808]\n"
    "0000:03:00.0 Ethernet controller [0200]: Intel Corporation I210 Gigabit Network Connection [8086:1533] "
    "(rev 03)\n"
    "00:1f.6 Ethernet controller [0200]: Intel Corporation Ethernet Connection (7) I219-LM [8086:15bb] (rev 10)\n"
    "0000:04:00 Ethernet controller [0200]: no function [8086:1533]\n"
    "0000:05:00.0 Network controller: Odd Card without numbers\n"
    "0000:06:00.0 Serial controller [0700]: Odd Card [1415:c158] trailing [bracket\n"
    "0000:07:00.0\n";

std::map<std::string, std::string> none() { return {}; }

TEST(HardwareTest, UsbFromLsusb) {
  std::map<std::string, std::string> aliases{{"04a9:1909", "Scanner ufficio"}, {"1d6b:0002", "never shown"}};
  EXPECT_THAT(parseUsbDevices(kLsusb, aliases),
              ElementsAre(USBDevice{"046d", "c52b", "Logitech, Inc. Unifying Receiver"},
                          USBDevice{"04a9", "1909", "Scanner ufficio (Rilevato su bus fisico)"},
                          USBDevice{"1a86", "7523", "QinHeng Electronics CH340 serial converter"},
                          // "Hub" at the start of the description has no blank before it.
                          USBDevice{"0424", "2514", "HUB"},
                          USBDevice{"0424", "2515", "Hubble-Station"},
                          USBDevice{"1234", "5678", ""},
                          USBDevice{"abcd", "ef01", ""}));
}

TEST(HardwareTest, UsbLineShapes) {
  struct Case {
    const char* line;
    bool kept;
  } cases[] = {
      {"Bus 001 Device 003: ID 1d6b:0001 Linux Foundation 1.1 root hub", false},
      {"Bus 001 Device 003: ID 05e3:0608 Genesys Logic, Inc. hub", false},
      {"Bus 001 Device 003: ID 05e3:0608 Genesys Logic, Inc. USB2.0 HUB", false},
      {"Bus 001 Device 003: ID 16c0:05df Maker Hubble Camera", false},  // plain substring test
      {"Bus 001 Device 003: ID 05e3:0608 Genesys Logic, Inc. USB2.0Hub", true},
      {"Bus 001 Device 003: ID 05e3 Genesys", false},
      {"Bus 001 Device 003: ID 05e3:0608:01 Genesys", false},
      {"Bus 001 Device 003: 05e3:0608 Genesys", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUsbDevices(c.line, none()).size(), c.kept ? 1u : 0u) << c.line;
}

TEST(HardwareTest, PciFromLspci) {
  std::map<std::string, std::string> aliases{{"10de:1eb8", "GPU render"}, {"", "alias with no identifier"}};
  EXPECT_THAT(
      parsePciDevices(kLspci, aliases),
      ElementsAre(
          PCIDevice{"0000", "00", "14", "2",
                    "RAM memory [0500]: Intel Corporation Cannon Lake PCH Shared SRAM [8086:a36f] (rev 10)"},
          PCIDevice{"0000", "00", "1f", "3",
                    "Audio device [0403]: Intel Corporation Cannon Lake PCH cAVS [8086:a348] (rev 10)"},
          // The identifier comes from the last brackets, not the class code or the model name.
          PCIDevice{"0000", "01", "00", "0", "GPU render (Slot: 01:00)"},
          PCIDevice{"0000", "03", "00", "0",
                    "Ethernet controller [0200]: Intel Corporation I210 Gigabit Network Connection [8086:1533] "
                    "(rev 03)"},
          // No identifier: the alias of the empty key never applies.
          PCIDevice{"0000", "05", "00", "0", "Network controller: Odd Card without numbers"},
          PCIDevice{"0000", "06", "00", "0",
                    "Serial controller [0700]: Odd Card [1415:c158] trailing [bracket"}));
}

TEST(HardwareTest, PciAliasNeedsBothBracketsInOrder) {
  std::map<std::string, std::string> aliases{{"1415:c158", "Seriale"}, {"", "empty"}, {"0700", "class"}};
  struct Case {
    const char* line;
    std::string description;
  } cases[] = {
      {"0000:06:00.0 Serial controller [0700]: Oxford [1415:c158]", "Seriale (Slot: 06:00)"},
      {"0000:06:00.0 Serial controller [0700]: Oxford [1415:c158] (rev 01)", "Seriale (Slot: 06:00)"},
      {"0000:06:00.0 Serial controller [0700]: Oxford [1415:c158] [x", "Serial controller [0700]: Oxford [1415:c158] [x"},
      {"0000:06:00.0 Serial controller: Oxford []", "Serial controller: Oxford []"},
      {"0000:06:00.0 Serial controller: Oxford ] then [", "Serial controller: Oxford ] then ["},
  };
  for (const auto& c : cases) {
    auto list = parsePciDevices(c.line, aliases);
    ASSERT_EQ(list.size(), 1u) << c.line;
    EXPECT_EQ(list[0].description, c.description) << c.line;
  }
}

TEST(HardwareTest, AliasFileCases) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> usb, pci;
  } cases[] = {
      {"both maps", R"({"usb": {"04a9:1909": "Scanner"}, "pci": {"10de:1eb8": "GPU"}})", {{"04a9:1909", "Scanner"}},
       {{"10de:1eb8", "GPU"}}},
      {"keys in another case, other keys ignored", R"({"USB": {"a:b": "x"}, "note": 1})", {{"a:b", "x"}}, {}},
      {"one key missing", R"({"pci": {"1:2": "y"}})", {}, {{"1:2", "y"}}},
      {"not JSON", "{\"usb\": {", {}, {}},
      {"empty", "", {}, {}},
      {"not an object", "[1]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HardwareAliases a = parseHardwareAliases(c.text);
    EXPECT_EQ(a.usb, c.usb);
    EXPECT_EQ(a.pci, c.pci);
  }
  HardwareAliases missing = loadHardwareAliases("/nonexistent/hw-aliases.json");
  EXPECT_THAT(missing.usb, IsEmpty());
  EXPECT_THAT(missing.pci, IsEmpty());
}

class HardwareRouteTest : public ProxyFixture {
 protected:
  http::Response get(const std::string& path) {
    http::Request r;
    r.method = "GET";
    r.target = r.path = path;
    r.remoteAddr = "127.0.0.1:5555";
    r.headers.emplace_back("Authorization", "Bearer 7e57");
    http::Response res;
    proxyRoutes(ctx_).dispatch(r, res);
    return res;
  }
};

TEST_F(HardwareRouteTest, ToolOutcomesTable) {
  struct Case {
    const char* name;
    std::string path;
    CommandResult result;
    int status;
    std::string body;
  } cases[] = {
      {"usb devices", "/api/v1/hardware/usb", RecordingRunner::ok("Bus 001 Device 007: ID 046d:c52b Logitech\n"), 200,
       R"([{"vendor_id":"046d","product_id":"c52b","description":"Logitech"}])"
       "\n"},
      {"usb only hubs", "/api/v1/hardware/usb",
       RecordingRunner::ok("Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n"), 200, "null\n"},
      {"no usb bus", "/api/v1/hardware/usb", RecordingRunner::exited(1, ""), 200, "null\n"},
      {"usb status 1 with output", "/api/v1/hardware/usb", RecordingRunner::exited(1, "Bus 001 Device 001: ID a:b c\n"),
       500, "Errore scansione USB\n"},
      {"usb status 2", "/api/v1/hardware/usb", RecordingRunner::exited(2, ""), 500, "Errore scansione USB\n"},
      {"lsusb missing", "/api/v1/hardware/usb", RecordingRunner::notStarted("exec: \"lsusb\": not found"), 500,
       "Errore scansione USB\n"},
      {"lsusb hung", "/api/v1/hardware/usb", RecordingRunner::timedOut(), 500, "Errore scansione USB\n"},
      {"pci devices", "/api/v1/hardware/pci",
       RecordingRunner::ok("0000:00:1f.3 Audio device [0403]: Intel <cAVS> [8086:a348]\n"), 200,
       R"([{"domain":"0000","bus":"00","slot":"1f","function":"3","description":"Audio device [0403]: Intel )"
       R"(\u003ccAVS\u003e [8086:a348]"}])"
       "\n"},
      {"pci all excluded", "/api/v1/hardware/pci",
       RecordingRunner::ok("0000:00:00.0 Host bridge [0600]: Intel Corporation Device [8086:0d57]\n"), 200, "null\n"},
      {"pci status 1", "/api/v1/hardware/pci", RecordingRunner::exited(1, ""), 500, "Errore scansione PCI\n"},
      {"lspci hung", "/api/v1/hardware/pci", RecordingRunner::timedOut(), 500, "Errore scansione PCI\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.clear();
    runner_.setScript([&](const Command&) { return c.result; });
    http::Response res = get(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
    ASSERT_EQ(runner_.calls().size(), 1u);
    Command call = runner_.calls()[0];
    EXPECT_EQ(call.argv, (c.path.ends_with("usb") ? std::vector<std::string>{"lsusb"}
                                                   : std::vector<std::string>{"lspci", "-D", "-nn"}));
    EXPECT_EQ(call.timeout, kHardwareToolTimeLimit);
  }
}

TEST_F(HardwareRouteTest, AliasFileIsReadOnEveryRequest) {
  runner_.setScript([](const Command& c) {
    return RecordingRunner::ok(c.argv[0] == "lsusb" ? "Bus 001 Device 009: ID 04a9:1909 Canon, Inc. LiDE 110\n"
                                                    : "0000:01:00.0 VGA compatible controller [0300]: NVIDIA [10de:1eb8]\n");
  });
  const std::string file = ctx_.layout.hwAliasesFile();
  EXPECT_THAT(get("/api/v1/hardware/usb").body, ::testing::HasSubstr("\"Canon, Inc. LiDE 110\""));
  put(file, R"({"usb": {"04a9:1909": "Scanner ufficio"}, "pci": {"10de:1eb8": "GPU render"}})");
  EXPECT_THAT(get("/api/v1/hardware/usb").body,
              ::testing::HasSubstr(R"x("vendor_id":"04a9","product_id":"1909","description":"Scanner ufficio (Rilevato su bus fisico)")x"));
  EXPECT_THAT(get("/api/v1/hardware/pci").body, ::testing::HasSubstr("\"GPU render (Slot: 01:00)\""));
  put(file, "{broken");
  EXPECT_THAT(get("/api/v1/hardware/pci").body, ::testing::HasSubstr("\"VGA compatible controller [0300]: NVIDIA [10de:1eb8]\""));
}

// The alias file lives on the shared storage: a FIFO there must not hold every USB
// request, a link to /dev/zero must not fill memory. Either is logged and ignored.
TEST_F(HardwareRouteTest, AliasFileThatIsNoRegularFileIsIgnored) {
  runner_.setScript([](const Command&) { return RecordingRunner::ok("Bus 001 Device 009: ID 04a9:1909 Canon\n"); });
  const std::string file = ctx_.layout.hwAliasesFile();
  ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
  http::Response res = get("/api/v1/hardware/usb");
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, ::testing::HasSubstr("\"Canon\""));
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_EQ(get("/api/v1/hardware/usb").status, 200);
  EXPECT_EQ(log_.count("[HARDWARE-WARNING] Alias hardware ignorati: open " + file + ": not a regular file (a FIFO)"), 1u);
  EXPECT_EQ(log_.count("[HARDWARE-WARNING] Alias hardware ignorati: open " + file +
                       ": not a regular file (a character device)"),
            1u);
  std::filesystem::remove(file);
  put(file, std::string(kMaxHardwareAliasBytes + 1, ' '));
  EXPECT_EQ(get("/api/v1/hardware/usb").status, 200);
  EXPECT_EQ(log_.count(": larger than " + std::to_string(kMaxHardwareAliasBytes) + " bytes"), 1u);
}

}  // namespace
}  // namespace tarvo::vncproxy::test

#include "common/inventory/inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/fileutil.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"

namespace tarvo::inventory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using tarvo::testing::RecordingRunner;
using tarvo::testing::TempDir;

// Scripts one command line, e.g. ok(r, "virsh pool-list --name", "default\n").
std::vector<std::string> argvOf(const std::string& line) {
  std::vector<std::string> argv;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    argv.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return argv;
}
void ok(RecordingRunner& r, const std::string& line, std::string out) {
  r.answer(argvOf(line), RecordingRunner::ok(std::move(out)));
}
void fail(RecordingRunner& r, const std::string& line, std::string out = "") {
  r.answer(argvOf(line), RecordingRunner::exited(1, std::move(out)));
}

std::string poolXml(const std::string& dir) {
  return "<pool type='dir'>\n  <name>p</name>\n  <target>\n    <path>" + dir + "</path>\n  </target>\n</pool>\n";
}

http::Response get(const InventoryOptions& opt,
                   void (*h)(const InventoryOptions&, const http::Request&, http::Response&),
                   const std::string& method = "GET") {
  http::Request req;
  req.method = method;
  http::Response res;
  // As the services serve them: their method rule comes with the options.
  http::withMethods(listMethods(opt), [&](const http::Request& r, http::Response& s) { h(opt, r, s); })(req, res);
  return res;
}

TEST(InventoryParsing, PoolDirectoryIsTheTextBetweenTheFirstPathTags) {
  struct Case {
    std::string xml;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {poolXml("/var/lib/libvirt/images"), "/var/lib/libvirt/images"},
      {"<path> /with blanks &amp; </path>", " /with blanks &amp; "},  // neither trimmed nor unescaped
      {"<path></path>", ""},
      {"<path>/a</path><path>/b</path>", "/a"},
      {"<pool><name>x</name></pool>", std::nullopt},
      {"<path>/a", std::nullopt},
      {"</path><path>", std::nullopt},  // the closing tag comes first
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(poolDirectoryFromXml(c.xml), c.dir) << c.xml;
}

TEST(InventoryParsing, BridgeNamesFromIpLinkLines) {
  const std::string out =
      "5: br0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\\    link/ether 52:54\n"
      "7: virbr1:: <NO-CARRIER> mtu 1500\n"
      "   \n"
      "lonely\n"
      "9:\tbr-lan: <UP>";
  EXPECT_THAT(bridgesFromIpLink(out), ElementsAre("br0", "virbr1", "br-lan"));
}

TEST(InventoryParsing, IsoNamesAndJoinedPaths) {
  const std::pair<const char*, bool> names[] = {
      {"Debian.ISO", true}, {".iso", true}, {"x.IsO", true}, {"iso", false},
      {"notes.txt", false}, {"a.iso.bak", false}, {"", false},
  };
  for (auto [n, want] : names) EXPECT_EQ(isIsoName(n), want) << n;
  EXPECT_EQ(joinPath("/srv/iso/", "a.iso"), "/srv/iso/a.iso");
  EXPECT_EQ(joinPath("/srv/./x/../iso", "a.iso"), "/srv/iso/a.iso");
  EXPECT_EQ(joinPath("//srv//iso", "a.iso"), "/srv/iso/a.iso");
  EXPECT_EQ(joinPath("", "a.iso"), "a.iso");
}

TEST(InventoryLists, NothingToListIsNullAndCommandFailuresListNothing) {
  RecordingRunner none;  // every command succeeds and prints nothing
  TempDir emptySys;
  auto opt = daemonInventory(none, emptySys.path());
  for (const auto& route : inventoryRoutes()) {
    std::string key = route.path == std::string("/api/v1/storage/list") ? "storage_pools"
                      : route.path == std::string("/api/v1/iso/list")   ? "isos"
                                                                        : "networks";
    std::string body = "{\"" + key + "\":null}\n";
    auto res = get(opt, *route.handler.target<void (*)(const InventoryOptions&, const http::Request&, http::Response&)>());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
  }

  RecordingRunner failing;
  fail(failing, "virsh pool-list --name", "default\n");  // output of a failed run is not used
  ok(failing, "virsh pool-dumpxml default", poolXml("/tmp"));
  EXPECT_TRUE(listStoragePools(failing).empty());
}

TEST(InventoryLists, PoolsInPrintedOrderSkippingUnreadableDefinitions) {
  RecordingRunner r;
  ok(r, "virsh pool-list --name", "  zeta \n\nalpha\nbroken\nnopath\n");
  ok(r, "virsh pool-dumpxml zeta", poolXml("/z"));
  ok(r, "virsh pool-dumpxml alpha", poolXml("/a"));
  fail(r, "virsh pool-dumpxml broken", poolXml("/b"));
  ok(r, "virsh pool-dumpxml nopath", "<pool/>");
  auto res = get(daemonInventory(r), listStoragePoolsHandler);
  EXPECT_EQ(res.body,
            "{\"storage_pools\":[{\"name\":\"zeta\",\"path\":\"/z\",\"type\":\"libvirt\",\"content_type\":\"\","
            "\"shared\":false,\"capacity_gb\":0},{\"name\":\"alpha\",\"path\":\"/a\",\"type\":\"libvirt\","
            "\"content_type\":\"\",\"shared\":false,\"capacity_gb\":0}]}\n");
}

TEST(InventoryLists, IsoImagesArePlainEntriesWithTheSuffixInAnyCase) {
  TempDir pool, other;
  for (const char* f : {"Debian.ISO", "notes.txt", ".iso", "b.iso"}) ASSERT_EQ(writeFile(pool.path() + "/" + f, "x").error(), "");
  fs::create_directory(pool.path() + "/old.iso");
  fs::create_symlink(other.path(), pool.path() + "/link.iso");  // a link counts as a file
  RecordingRunner r;
  ok(r, "virsh pool-list --name", "isos\ngone\n");
  ok(r, "virsh pool-dumpxml isos", poolXml(pool.path() + "/"));
  ok(r, "virsh pool-dumpxml gone", poolXml(pool.path() + "/missing"));
  auto isos = listISOs(r);
  std::vector<std::string> got;
  for (const auto& i : isos) {
    EXPECT_EQ(i.pool_name, "isos");
    EXPECT_EQ(i.full_path, pool.path() + "/" + i.file_name);
    got.push_back(i.file_name);
  }
  EXPECT_THAT(got, ElementsAre(".iso", "Debian.ISO", "b.iso", "link.iso"));
}

TEST(InventoryLists, NetworksListEachNameOnceByTheFirstSourceThatFindsIt) {
  RecordingRunner r;
  ok(r, "ip -o link show type bridge", "4: br0: <UP> mtu 1500\n6: virbr0: <UP> mtu 1500\n");
  ok(r, "ovs-vsctl list-br", "ovsbr\nbr0\n");
  ok(r, "virsh net-list --name", "default\nbr0\n\n isolated \n");
  EXPECT_EQ(get(daemonInventory(r), listNetworksHandler).body,
            "{\"networks\":[{\"name\":\"br0\",\"type\":\"bridge\"},{\"name\":\"virbr0\",\"type\":\"bridge\"},"
            "{\"name\":\"ovsbr\",\"type\":\"bridge\"},{\"name\":\"default\",\"type\":\"network\"},"
            "{\"name\":\"isolated\",\"type\":\"network\"}]}\n");
}

// The daemon's and the console proxy's lists differ only in these points.
TEST(InventoryVariants, DaemonAndProxyDifferOnlyWhereIntended) {
  TempDir sys;
  fs::create_directories(sys.path() + "/virbr0/bridge");
  fs::create_directories(sys.path() + "/eth0");
  RecordingRunner r;
  ok(r, "virsh pool-list --name", "default\n");
  ok(r, "virsh pool-dumpxml default", poolXml("/nonexistent-pool"));
  ok(r, "virsh net-list --name", "default\n");
  // No bridges from ip or ovs-vsctl: only the daemon looks in the sysfs directory.
  InventoryOptions daemon = daemonInventory(r, sys.path());
  InventoryOptions proxy = proxyInventory(r);
  EXPECT_TRUE(proxy.sysClassNet.empty());

  struct Case {
    const char* what;
    void (*handler)(const InventoryOptions&, const http::Request&, http::Response&);
    const char* method;
    int daemonStatus;
    std::string daemonBody;
    int proxyStatus;
    std::string proxyBody;
  };
  const std::string pools = "{\"storage_pools\":[{\"name\":\"default\",\"path\":\"/nonexistent-pool\",\"type\":\"libvirt\"";
  const Case cases[] = {
      {"pool entries", listStoragePoolsHandler, "GET", 200,
       pools + ",\"content_type\":\"\",\"shared\":false,\"capacity_gb\":0}]}\n", 200, pools + "}]}\n"},
      {"sysfs bridges", listNetworksHandler, "GET", 200,
       "{\"networks\":[{\"name\":\"virbr0\",\"type\":\"bridge\"},{\"name\":\"default\",\"type\":\"network\"}]}\n", 200,
       "{\"networks\":[{\"name\":\"default\",\"type\":\"network\"}]}\n"},
      {"POST to a list", listISOsHandler, "POST", 405, "Method Not Allowed\n", 200, "{\"isos\":null}\n"},
      {"DELETE to a list", listNetworksHandler, "DELETE", 405, "Method Not Allowed\n", 200,
       "{\"networks\":[{\"name\":\"default\",\"type\":\"network\"}]}\n"},
      {"same ISO list", listISOsHandler, "GET", 200, "{\"isos\":null}\n", 200, "{\"isos\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = get(daemon, c.handler, c.method);
    EXPECT_EQ(d.status, c.daemonStatus);
    EXPECT_EQ(d.body, c.daemonBody);
    auto p = get(proxy, c.handler, c.method);
    EXPECT_EQ(p.status, c.proxyStatus);
    EXPECT_EQ(p.body, c.proxyBody);
  }
}

TEST(InventoryVariants, SysfsIsReadOnlyWhenTheCommandsNameNoBridge) {
  TempDir sys;
  fs::create_directories(sys.path() + "/virbr0/bridge");
  RecordingRunner r;
  ok(r, "ovs-vsctl list-br", "ovsbr\n");
  auto nets = listNetworks(r, sys.path());
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].name, "ovsbr");
}

}  // namespace
}  // namespace tarvo::inventory

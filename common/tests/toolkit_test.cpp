#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/fileutil.hpp"
#include "common/http/error_status.hpp"
#include "common/result.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/uuid.hpp"
#include "common/validate.hpp"
#include "common/virt/commands.hpp"
#include "common/xml.hpp"

using namespace tarvo;
using V = std::vector<std::string>;
namespace tt = tarvo::testing;

namespace {

Result<int> half(int n) {
  if (n % 2) return Error{"odd: " + std::to_string(n)};
  return n / 2;
}

TEST(Result, CarriesValueOrMessage) {
  auto a = half(8);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 4);
  EXPECT_EQ(a.error(), "");
  auto b = half(3);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "odd: 3");
  EXPECT_EQ(b.valueOr(-1), -1);

  Result<void> fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(resultOf("").ok(), true);
  EXPECT_EQ(resultOf("disk full").error(), "disk full");
  // A string value and an error stay apart.
  Result<std::string> s = std::string("text");
  EXPECT_TRUE(s.ok());
  Result<std::string> e = Error{"text"};
  EXPECT_FALSE(e.ok());
}

TEST(Result, CodesTravelWithTheMessage) {
  Result<int> plain = Error{"no kind"};
  EXPECT_EQ(plain.code(), Code::kInternal);
  Result<void> lost = Error{Code::kRoleLost, "role lost"};
  EXPECT_TRUE(lost.is(Code::kRoleLost));
  EXPECT_EQ(lost.error(), "role lost");
  Result<int> passed = lost.err();  // a failure handed on keeps its kind
  EXPECT_TRUE(passed.is(Code::kRoleLost));
  EXPECT_FALSE(Result<int>(1).is(Code::kInternal)) << "a value is no failure of any kind";
  EXPECT_FALSE(Result<void>().is(Code::kInternal));
}

// The one road from an errno to an HTTP status: a value the services answer with must
// not move when a case is added here.
TEST(Result, ErrnoToCodeToStatus) {
  struct Case {
    int err;
    Code code;
    int status;
  };
  for (const Case& c : {Case{ENOENT, Code::kNotFound, 404}, Case{ENOTDIR, Code::kNotFound, 404},
                        Case{EEXIST, Code::kExists, 409}, Case{EINVAL, Code::kInvalid, 400},
                        Case{ELOOP, Code::kInvalid, 400}, Case{EACCES, Code::kPermission, 403},
                        Case{EPERM, Code::kPermission, 403}, Case{EROFS, Code::kPermission, 403},
                        Case{ENOSPC, Code::kNoSpace, 507}, Case{EDQUOT, Code::kNoSpace, 507},
                        Case{EAGAIN, Code::kUnavailable, 503}, Case{ETIMEDOUT, Code::kUnavailable, 503},
                        Case{EIO, Code::kInternal, 500}, Case{0, Code::kInternal, 500}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(codeFromErrno(c.err), c.code);
    EXPECT_EQ(http::statusFor(codeFromErrno(c.err)), c.status);
    EXPECT_EQ(errnoError(c.err, "x").code, c.code);
  }
  EXPECT_EQ(http::statusFor(Code::kRoleLost), 503);
}

TEST(Result, FileErrorsCarryTheirKind) {
  tt::TempDir dir("tarvo-codes");
  EXPECT_TRUE(readFile(dir.path("missing")).is(Code::kNotFound));
  EXPECT_TRUE(makeDirs(dir.write("plain", "x") + "/sub").is(Code::kNotFound)) << "ENOTDIR";
  EXPECT_TRUE(makeDirs(dir.write("file", "x")).is(Code::kExists));
}

TEST(Validate, VmNames) {
  std::string longest(251, 'a');  // "<name>.xml" is exactly 255 bytes
  for (const std::string& ok : {std::string("web-01"), std::string("-dash"), std::string("a.b"),
                                std::string("..."), std::string("with space"), longest})
    EXPECT_TRUE(validate::vmName(ok).ok()) << ok;
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "VM name is empty"},
           {".", "VM name must not be \".\" or \"..\""},
           {"..", "VM name must not be \".\" or \"..\""},
           {"a/b", "VM name must not contain \"/\""},
           {"../etc", "VM name must not contain \"/\""},
           {std::string("a\0b", 3), "VM name must not contain a NUL character"},
           {longest + "a", "VM name is too long (at most 251 bytes)"},
       })
    EXPECT_EQ(validate::vmName(c.name).error(), c.error) << c.name;
}

TEST(Validate, HostAddresses) {
  for (const char* ok : {"10.0.0.5", "node-2.example", "fe80::1", "host_1", "a"})
    EXPECT_TRUE(validate::hostAddress(ok)) << ok;
  for (const char* bad : {"", "-oProxyCommand=x", "10.0.0.5/system?x=y", "a b", "host;rm", "user@host",
                          "h\n", "[::1]", "h%2f"})
    EXPECT_FALSE(validate::hostAddress(bad)) << bad;
}

TEST(Validate, UserNames) {
  for (const char* ok : {"alice", "root", "a", "svc-backup", "Joe.Smith", "_apt", "host1$", "1a",
                         "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(validate::userName(ok)) << ok;
  for (const char* bad : {"", "$", "-rf", ".", "..", "123", "a:b", "a/b", "a b", "a$b", "ümlaut",
                          "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(validate::userName(bad)) << bad;
}

TEST(Validate, SudoersAliasNames) {
  for (const char* alias : {"ALL", "A", "ADMINS", "WEB_2", "X1_"}) EXPECT_TRUE(validate::sudoersAliasName(alias)) << alias;
  for (const char* user : {"", "all", "All", "aLL", "_ALL", "1ALL", "ALL-X", "ALL.X", "ALL$", "ADMINs", "root"})
    EXPECT_FALSE(validate::sudoersAliasName(user)) << user;
}

TEST(Validate, InterfaceAndConnectionNames) {
  for (const char* ok : {"eth0", "br-lan", "enp0s31f6.1000", "a", "x234567890abcde", "vnet_1", "ID", "idx", "eth+"}) {
    EXPECT_TRUE(validate::interfaceName(ok).ok()) << ok;
    EXPECT_TRUE(validate::connectionName(ok).ok()) << ok;
  }
  struct Case {
    std::string name;
    std::string error;      // as an interface, and as a connection unless below
    std::string asConnection = "";
  };
  for (const Case& c : std::vector<Case>{
           {"", "the name is empty"},
           {"x234567890abcdef", "the name is longer than 15 bytes"},
           {".", "the name must not be \".\" or \"..\""},
           {"a/b", "the name must not contain \"/\" or \":\""},
           {"eth0:1", "the name must not contain \"/\" or \":\""},
           {"br 0", "the name must not contain blanks or control characters"},
           {"br\t0", "the name must not contain blanks or control characters"},
           {"br\x7f", "the name must not contain blanks or control characters"},
           {"id", "", "the name is an nmcli keyword"},
           {"uuid", "", "the name is an nmcli keyword"},
           {"path", "", "the name is an nmcli keyword"},
           {"apath", "", "the name is an nmcli keyword"},
           {"-h", "", "the name must not start with \"-\""},
       }) {
    EXPECT_EQ(validate::interfaceName(c.name).error(), c.error) << c.name;
    EXPECT_EQ(validate::connectionName(c.name).error(), c.asConnection.empty() ? c.error : c.asConnection) << c.name;
  }
}

TEST(Validate, DecimalInRange) {
  for (const char* ok : {"1", "0100", "4094"}) EXPECT_TRUE(validate::decimalInRange(ok, 1, 4094).ok()) << ok;
  for (const char* bad : {"", "0", "4095", "+5", "-1", "1e2", " 7", "0x10", "99999999999999999999"})
    EXPECT_EQ(validate::decimalInRange(bad, 1, 4094).error(), "it must be a number from 1 to 4094") << bad;
}

TEST(Validate, ControlCharactersAndLineBreaks) {
  EXPECT_FALSE(validate::hasControlChars("plain text ~ ü"));
  for (const std::string& s : {std::string("a\tb"), std::string("a\nb"), std::string("\x7f"), std::string("a\0", 2),
                               std::string("\x1b[31m")})
    EXPECT_TRUE(validate::hasControlChars(s));
  EXPECT_TRUE(validate::hasLineBreak("a\rb"));
  EXPECT_TRUE(validate::hasLineBreak("a\nb"));
  EXPECT_FALSE(validate::hasLineBreak("a\tb"));
}

TEST(Uuid, VersionFourCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto u = newUuidV4();
    ASSERT_TRUE(u) << u.error();
    EXPECT_TRUE(isCanonicalUuid(*u)) << *u;
    EXPECT_EQ((*u)[14], '4') << *u;
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 50u);

  unsigned char ff[16];
  std::fill(std::begin(ff), std::end(ff), 0xff);
  EXPECT_EQ(uuidV4FromBytes(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  unsigned char zero[16] = {};
  EXPECT_EQ(uuidV4FromBytes(zero), "00000000-0000-4000-8000-000000000000");

  for (const char* bad : {"", "ffffffff-ffff-4fff-bfff-fffffffffff", "FFFFFFFF-ffff-4fff-bfff-ffffffffffff",
                          "ffffffffxffff-4fff-bfff-ffffffffffff", "gfffffff-ffff-4fff-bfff-ffffffffffff"})
    EXPECT_FALSE(isCanonicalUuid(bad)) << bad;
}

TEST(Xml, EscapeAndRead) {
  EXPECT_EQ(xml::escape("a&b<c>d'e\"f"), "a&amp;b&lt;c&gt;d&#39;e&#34;f");
  EXPECT_EQ(xml::escape("plain ü"), "plain ü");

  // An escaped value read back is the value itself, in text and in either quoting.
  const std::string v = "x'\"<&>y";
  std::string doc = "<domain type='kvm'><name>" + xml::escape(v) + "</name><devices><disk device='disk'><source file='" +
                    xml::escape(v) + "'/></disk><disk device=\"cdrom\"><source file=\"" + xml::escape(v) +
                    "2\"/></disk></devices></domain>";
  auto name = xml::firstText(doc, "/domain/name");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, v);
  auto files = xml::allValues(doc, "/domain/devices/disk/source/@file");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (V{v, v + "2"}));

  EXPECT_EQ(xml::firstText(doc, "/domain/uuid").error(), "no element matches /domain/uuid");
  EXPECT_THAT(xml::firstText("<domain><name>", "/domain/name").error(), ::testing::StartsWith("error parsing XML: "));
  auto none = xml::allValues(doc, "/domain/nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(VirtCommands, ExactVectors) {
  using namespace tarvo::virt;
  struct Case {
    Argv got;
    Argv want;
  };
  const std::string uri = remoteUri("10.0.0.7");
  EXPECT_EQ(uri, "qemu+ssh://root@10.0.0.7/system");
  for (const Case& c : std::vector<Case>{
           {virsh::define("/VMSTORE/vms-xml/web.xml"), {"virsh", "define", "/VMSTORE/vms-xml/web.xml"}},
           {virsh::define("-x.xml"), {"virsh", "define", "./-x.xml"}},
           {virsh::start("web"), {"virsh", "start", "web"}},
           {virsh::start("-web"), {"virsh", "start", "--domain", "-web"}},
           {virsh::destroy("web"), {"virsh", "destroy", "web"}},
           {virsh::undefine("web"), {"virsh", "undefine", "web", "--nvram"}},
           {virsh::undefine("-web"), {"virsh", "undefine", "--domain", "-web", "--nvram"}},
           {virsh::migrate("web", uri),
            {"virsh", "migrate", "--live", "--persistent", "--auto-converge", "--compressed", "web", uri}},
           {virsh::migrate("-web", uri),
            {"virsh", "migrate", "--live", "--persistent", "--auto-converge", "--compressed", "--domain", "-web",
             "--desturi", uri}},
           {virsh::domjobabort("web"), {"virsh", "domjobabort", "web"}},
           {virsh::domstate("-web"), {"virsh", "domstate", "--domain", "-web"}},
           {virsh::vncdisplay("web"), {"virsh", "vncdisplay", "web"}},
           {virsh::snapshotCreateAs("web", "before-upgrade"),
            {"virsh", "snapshot-create-as", "web", "before-upgrade", "--atomic"}},
           {virsh::snapshotCreateAs("web", "s1", uri), {"virsh", "-c", uri, "snapshot-create-as", "web", "s1", "--atomic"}},
           {virsh::snapshotCreateAs("-web", "-s"),
            {"virsh", "snapshot-create-as", "--domain", "-web", "--name", "-s", "--atomic"}},
           {virsh::snapshotList("web"), {"virsh", "snapshot-list", "web"}},
           {virsh::snapshotRevert("web", "s1"), {"virsh", "snapshot-revert", "web", "s1"}},
           {virsh::snapshotDelete("web", "-s"), {"virsh", "snapshot-delete", "web", "--snapshotname", "-s"}},
           {qemu_img::create("qcow2", "/VMSTORE/web.qcow2", "20G"),
            {"qemu-img", "create", "-f", "qcow2", "/VMSTORE/web.qcow2", "20G"}},
           {qemu_img::create("qcow2", "-o.qcow2", "1G"), {"qemu-img", "create", "-f", "qcow2", "./-o.qcow2", "1G"}},
           {qemu_img::info("/in/disk.vmdk"), {"qemu-img", "info", "-U", "--output=json", "/in/disk.vmdk"}},
           {qemu_img::convert("vmdk", "qcow2", "/in/d.vmdk", "/VMSTORE/d.qcow2"),
            {"qemu-img", "convert", "-U", "-f", "vmdk", "-O", "qcow2", "/in/d.vmdk", "/VMSTORE/d.qcow2"}},
           {qemu_img::convert("qcow2", "vmdk", "/VMSTORE/d.qcow2", "/out/d.vmdk", "subformat=streamOptimized"),
            {"qemu-img", "convert", "-U", "-f", "qcow2", "-O", "vmdk", "-o", "subformat=streamOptimized",
             "/VMSTORE/d.qcow2", "/out/d.vmdk"}},
           {qemu_img::convert("", "qcow2", "a", "b"), {"qemu-img", "convert", "-U", "-O", "qcow2", "a", "b"}},
       })
    EXPECT_EQ(c.got, c.want);
}

// ---------------------------------------------------------------- test support

Command argvCmd(V argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

TEST(TestSupport, RecordingRunnerAnswersByPrefixThenScript) {
  tt::RecordingRunner r([](const Command& c) -> std::optional<CommandResult> {
    if (c.argv[0] == "qemu-img") return tt::RecordingRunner::exited(1, "no space");
    return std::nullopt;
  });
  r.answer({"virsh", "domstate"}, tt::RecordingRunner::ok("running\n"));
  EXPECT_EQ(r.run(argvCmd({"virsh", "domstate", "web"})).out, "running\n");
  EXPECT_EQ(r.run(argvCmd({"qemu-img", "info"})).exitCode, 1);
  EXPECT_TRUE(r.run(argvCmd({"virsh", "start", "web"})).ok());
  EXPECT_EQ(r.lines(), (V{"virsh domstate web", "qemu-img info", "virsh start web"}));
  EXPECT_FALSE(tt::RecordingRunner::notStarted("exec failed").ok());
  EXPECT_TRUE(tt::RecordingRunner::timedOut().timedOut);
}

TEST(TestSupport, RecordingRunnerAnswerReplacedThenForgotten) {
  tt::RecordingRunner r;
  r.answer({"virsh", "undefine"}, tt::RecordingRunner::exited(1, "busy"));
  r.answer({"virsh", "undefine"}, tt::RecordingRunner::exited(2, "gone"));
  EXPECT_EQ(r.run(argvCmd({"virsh", "undefine", "web"})).exitCode, 2);
  r.forget({"virsh", "undefine"});
  EXPECT_TRUE(r.run(argvCmd({"virsh", "undefine", "web"})).ok());
}

TEST(TestSupport, TempDirsAreRemoved) {
  std::string root;
  {
    tt::TempLayout t;
    root = t.dir().path();
    EXPECT_TRUE(isDirectory(t.layout.vmsXmlDir()));
    EXPECT_EQ(t.layout.stateFile(), root + "/VMSTORE/tarvo-state.json");
    std::string p = t.dir().write("a/b/c.txt", "x");
    EXPECT_EQ(readFile(p).valueOr(""), "x");
  }
  EXPECT_FALSE(pathExists(root));
}

TEST(TestSupport, LogCaptureDetachesOnEveryExit) {
  try {
    tt::LogCapture thrown;
    logLine("inside");
    EXPECT_EQ(thrown.lines(), V{"inside"});
    throw std::runtime_error("leaves the scope early");
  } catch (const std::exception&) {
  }
  // Nothing may reach the destroyed capture; a fresh one sees only its own lines.
  tt::LogCapture after;
  logLine("one");
  logLine("two three");
  EXPECT_EQ(after.lines(), (V{"one", "two three"}));
  EXPECT_EQ(after.count("t"), 1u);
  EXPECT_EQ(after.occurrences("t"), 2u);
  EXPECT_EQ(after.occurrences("one\n"), 1u);
  EXPECT_TRUE(after.contains("two"));
  after.clear();
  EXPECT_EQ(after.text(), "");
}

}  // namespace

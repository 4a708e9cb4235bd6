#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "common/fileutil.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-io/definition.hpp"
#include "tarvo-io/tool.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tarvo;
using namespace tarvo::io;
using tarvo::testing::LogCapture;
using tarvo::testing::RecordingRunner;
using tarvo::testing::TempLayout;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

constexpr const char* kUuid = "0b5f7e4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

std::string sh(const std::string& script) {
  CommandResult r = processRunner().run({{"sh", "-ec", script}, {}, true});
  EXPECT_TRUE(r.ok()) << script << "\n" << r.out;
  return r.out;
}

class IoTest : public ::testing::Test {
 protected:
  TempLayout tl{"io-tool"};
  const Layout& layout = tl.layout;
  RecordingRunner runner;
  std::istringstream in;
  std::ostringstream out, err;
  LogCapture log;
  IoEnv env{layout, runner, in, out, err};
  std::string root = tl.dir().path();

  IoTest() {
    env.newUuid = [] { return Result<std::string>(std::string(kUuid)); };
    env.hostName = [] { return std::string("node1"); };
  }

  // tar and qemu-img run for real; libvirt knows no VM and accepts every definition.
  void realTools() {
    runner.setScript([](const Command& c) -> std::optional<CommandResult> {
      if (c.argv[0] == "tar" || c.argv[0] == "qemu-img") return processRunner().run(c);
      if (c.argv.size() > 1 && c.argv[1] == "domstate")
        return RecordingRunner::exited(1, "error: failed to get domain '" + c.argv.back() + "'\n");
      return std::nullopt;
    });
  }

  int run(std::vector<std::string> args, const std::string& input = "") {
    in.str(input);
    in.clear();
    return runIo(args, env);
  }

  std::vector<std::string> commands(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& l : runner.lines())
      if (l.rfind(program + " ", 0) == 0) out.push_back(l);
    return out;
  }

  // A raw disk of 4 MiB with known bytes at its start and end.
  std::string patternDisk(const std::string& path, const std::string& format = "raw") {
    sh("mkdir -p \"$(dirname '" + path + "')\" && qemu-img create -q -f raw '" + path + ".raw' 4M && qemu-io -f raw -c 'write -q -P 0xab 0 64k' -c "
       "'write -q -P 0x5c 4032k 64k' '" + path + ".raw' && qemu-img convert -f raw -O " + format + " '" + path +
       ".raw' '" + path + "' && rm '" + path + ".raw'");
    return path;
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static unsigned currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  void exportableVM(const std::string& name) {
    std::string disk = patternDisk(layout.vmstore + "/" + name + ".qcow2", "qcow2");
    EXPECT_EQ(writeFile(layout.vmXmlFile(name), "<domain><devices><disk device='disk'><source file='" + disk +
                                          "'/></disk></devices></domain>").error(), "");
  }

  bool identical(const std::string& a, const std::string& b) {
    return processRunner().run({{"qemu-img", "compare", "-q", a, b}}).exitCode == 0;
  }
};

}  // namespace

TEST_F(IoTest, CommandLineAndMenu) {
  const std::string menu =
      "=== Tarvo-HV IO Manager ===\n1) Import VM (OVA/VMDK/QCOW2)\n2) Export VM (to OVA)\n3) Clone VM\n"
      "4) Snapshot Management\n\nSelect an operation [1-4]: ";
  const std::string hint = "[SNAPSHOT] Use UI or pass direct virsh commands for advanced snapshots.\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::vector<std::string> log;
  } cases[] = {
      {{}, " 4 \n", 0, menu + hint, {}},
      {{}, "9\n", 0, menu + "Invalid choice.\n", {}},
      {{}, "", 0, menu + "Invalid choice.\n", {}},
      {{}, "1\n/a.ova\n", 0, menu + "\n[IMPORT] Source file path: [IMPORT] New VM Name: [ERROR] Missing data.\n", {}},
      {{"snapshot", "web"}, "", 0, hint, {}},
      {{"snapshot", "web", "s1", "extra"}, "", 0, hint, {}},
      {{"export", "web"}, "web\n", 0,
       "\n[EXPORT] Source VM Name: [EXPORT] Destination Directory: [ERROR] Missing data.\n", {}},
      {{"import", "/a.ova"}, "\n\n", 0, "\n[IMPORT] Source file path: [IMPORT] New VM Name: [ERROR] Missing data.\n", {}},
      {{"clone", "a", "b", "c"}, "web", 0, "\n[CLONE] Source VM Name: [CLONE] New Clone Name: [ERROR] Missing VM names.\n",
       {}},
      {{"Import", "a", "b"}, "", 1, "", {"Unknown command: Import"}},
      {{"storage"}, "", 1, "", {"[ERROR] Missing storage subcommand (list, move, delete)"}},
      {{"storage", "move", "a", "b"}, "", 1, "", {"Unknown storage command"}},
      {{"storage", "list"}, "", 0, "", {}},
      {{"storage", "copy", "a"}, "", 0, "", {}},
      {{"storage", "delete", "a", "b"}, "", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " <- " + ::testing::PrintToString(c.input));
    out.str("");
    log.clear();
    EXPECT_EQ(run(c.args, c.input), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(log.lines(), c.log);
  }
  EXPECT_TRUE(runner.lines().empty());
}

TEST_F(IoTest, InteractiveImportTrimsAnswersAndImportsIntoTheStore) {
  runner.answer({"virsh", "domstate"}, RecordingRunner::exited(1));
  // The last answer ends with the input, without a line feed.
  EXPECT_EQ(run({"import"}, "  /src/disk.img \n\tweb "), 1);
  EXPECT_EQ(out.str(), "\n[IMPORT] Source file path: [IMPORT] New VM Name: ");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0], "[IMPORT] Starting import for VM 'web' from /src/disk.img");
  EXPECT_THAT(runner.lines(), ::testing::Contains("qemu-img info -U --output=json /src/disk.img"));
  EXPECT_EQ(log.lines().back(), "[IMPORT-ERROR] Image refused: unexpected end of JSON input");
}

TEST_F(IoTest, ImportOfADiskIntoAnotherDirectory) {
  realTools();
  std::string src = patternDisk(root + "/in/src.vmdk", "vmdk");
  std::string dest = root + "/pool";
  ASSERT_EQ(run({"import", src, "web", dest, "ignored"}), 0) << log.text();

  const std::string target = dest + "/web.qcow2";
  const std::string def = layout.vmXmlFile("web");
  EXPECT_TRUE(identical(src, target));
  EXPECT_EQ(readFile(def).valueOr("<missing>"), importDefinition("web", kUuid, target));
  struct stat st;
  ASSERT_EQ(::stat(def.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_THAT(runner.lines(),
              ElementsAre("virsh domstate web", "qemu-img info -U --output=json " + src,
                          "qemu-img convert -U -f vmdk -O qcow2 " + src + " " + target, "virsh define " + def,
                          "virsh destroy web"));
  EXPECT_THAT(log.lines(), ElementsAre("[IMPORT] Starting import for VM 'web' from " + src,
                                       "[IMPORT] Converting vmdk -> qcow2...",
                                       "[IMPORT] Defining VM in libvirt (State: SHUTOFF)...",
                                       "[IMPORT-SUCCESS] VM 'web' imported and registered successfully in SHUTOFF state!"));

  log.clear();
  EXPECT_EQ(run({"import", root + "/in/none.img", "other"}), 1);
  EXPECT_THAT(log.lines().back(), ::testing::StartsWith("[IMPORT-ERROR] Image refused: error detecting format: qemu-img: "
                                                        "Could not open '" + root + "/in/none.img'"));
}

TEST_F(IoTest, ImportNeverOverwrites) {
  realTools();
  std::string src = patternDisk(root + "/src.qcow2", "qcow2");
  const std::string disk = layout.vmstore + "/web.qcow2";
  const std::string def = layout.vmXmlFile("web");
  struct Case {
    const char* name;
    std::string disk, def;  // content of the existing files; empty: none
    bool defined;
    std::string message;
  } cases[] = {
      {"disk exists", "old disk", "", false, "[IMPORT-ERROR] Target disk " + disk + " already exists; nothing was changed."},
      {"definition exists", "", "old def", false,
       "[IMPORT-ERROR] Definition file " + def + " already exists; nothing was changed."},
      {"VM defined", "", "", true, "[IMPORT-ERROR] A VM named 'web' is already defined in libvirt; nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(disk.c_str());
    ::unlink(def.c_str());
    if (!c.disk.empty()) {
      EXPECT_EQ(writeFile(disk, c.disk).error(), "");
    }
    if (!c.def.empty()) {
      EXPECT_EQ(writeFile(def, c.def).error(), "");
    }
    if (c.defined) runner.answer({"virsh", "domstate"}, RecordingRunner::ok("shut off\n"));
    runner.clear();
    log.clear();
    EXPECT_EQ(run({"import", src, "web"}), 1);
    EXPECT_EQ(log.lines().back(), c.message);
    EXPECT_TRUE(commands("qemu-img").empty());
    EXPECT_TRUE(commands("virsh define").empty());
    EXPECT_EQ(readFile(disk).valueOr(""), c.disk);
    EXPECT_EQ(readFile(def).valueOr(""), c.def);
  }
}

TEST_F(IoTest, ImportOfHostileAppliances) {
  realTools();
  const std::string work = layout.importsDir() + "/web_extract";
  const std::string build = root + "/build";
  const std::string secret = root + "/outside/secret";
  EXPECT_EQ(makeDirs(root + "/outside").error(), "");
  EXPECT_EQ(writeFile(secret, std::string(1 << 20, 's')).error(), "");

  struct Case {
    const char* name;
    std::string ova;   // built by this shell script run in `build`
    std::string make;
    int status;
    std::string message;  // the last log line (a prefix where it holds a listing line)
  } cases[] = {
      {"extent naming a host file", "a.ova",
       "printf '# Disk DescriptorFile\\nversion=1\\nCID=fffffffe\\nparentCID=ffffffff\\ncreateType=\"monolithicFlat\""
       "\\n\\nRW 2048 FLAT \"/etc/hostname\" 0\\n' > d.vmdk && tar -cf a.ova d.vmdk",
       1, "[IMPORT-ERROR] Image refused: image extent \"/etc/hostname\" is outside " + work},
      {"link member", "a.ova", "ln -s /etc/shadow big.vmdk && tar -cf a.ova big.vmdk", 1,
       "[IMPORT-ERROR] OVA member is not a regular file: lrwxrwxrwx"},
      {"hard link member", "a.ova", "echo x > f && ln f g && tar -cf a.ova f g", 1,
       "[IMPORT-ERROR] OVA member is not a regular file: hrw"},
      {"dot-dot member", "a.ova", "mkdir -p sub && cp ../outside/secret x && cd sub && tar -cPf ../a.ova ../x", 1,
       "[IMPORT-ERROR] Failed to extract: exit status 2"},
      {"backing file pointing out", "a.ova",
       "qemu-img create -q -f qcow2 -b " + secret + " -F raw top.qcow2 && tar -cf a.ova top.qcow2", 1,
       "[IMPORT-ERROR] Image refused: image has a backing file \"" + secret + "\""},
      {"not a disk image format", "a.ova", "qemu-img create -q -f parallels x.img 1M && tar -cf a.ova x.img", 1,
       "[IMPORT-ERROR] Image refused: unsupported image format \"parallels\""},
      {"no disk", "a.ova", "mkdir e && tar -cf a.ova e", 1, "[IMPORT-ERROR] No disk image found in the OVA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(build);
    fs::remove_all(layout.importsDir());
    EXPECT_EQ(makeDirs(build).error(), "");
    sh("cd '" + build + "' && " + c.make);
    log.clear();
    EXPECT_EQ(run({"import", build + "/" + c.ova, "web"}), c.status);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().substr(0, c.message.size()), c.message) << log.text();
    EXPECT_FALSE(pathExists(layout.vmstore + "/web.qcow2"));
    EXPECT_FALSE(pathExists(layout.vmXmlFile("web")));
    // Nothing landed beside the work directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(layout.importsDir()), fs::directory_iterator()), 1);
    EXPECT_FALSE(pathExists(layout.importsDir() + "/x"));
  }
  EXPECT_TRUE(commands("virsh define").empty());
}

TEST_F(IoTest, ImportOfAppliances) {
  realTools();
  const std::string build = root + "/build";
  EXPECT_EQ(makeDirs(build).error(), "");
  patternDisk(build + "/small.vmdk", "vmdk");
  std::string big = patternDisk(build + "/big.vmdk", "raw");  // raw: the larger file
  EXPECT_EQ(writeFile(build + "/app.ovf", "<Envelope/>").error(), "");
  EXPECT_EQ(writeFile(build + "/app.mf", "SHA256(big.vmdk)= 00").error(), "");
  sh("cd '" + build + "' && tar -cf APP.OVA app.ovf app.mf small.vmdk big.vmdk");
  // A work directory left by an earlier failed import is emptied first.
  EXPECT_EQ(makeDirs(layout.importsDir() + "/R&D <1>_extract").error(), "");
  EXPECT_EQ(writeFile(layout.importsDir() + "/R&D <1>_extract/leftover-huge.img", std::string(8 << 20, 'x')).error(), "");

  const std::string name = "R&D <1>";
  ASSERT_EQ(run({"import", build + "/APP.OVA", name}), 0) << log.text();
  const std::string work = layout.importsDir() + "/" + name + "_extract";
  const std::string target = layout.vmstore + "/" + name + ".qcow2";
  EXPECT_TRUE(identical(big, target));
  EXPECT_FALSE(pathExists(work));
  EXPECT_THAT(commands("tar"), ElementsAre("tar -tvf " + build + "/APP.OVA", "tar -xf " + build + "/APP.OVA -C " + work +
                                                                       " --no-same-owner --no-same-permissions"));
  EXPECT_THAT(commands("qemu-img"),
              ElementsAre("qemu-img info -U --output=json " + work + "/big.vmdk",
                          "qemu-img convert -U -f raw -O qcow2 " + work + "/big.vmdk " + target));
  EXPECT_THAT(log.lines(), ::testing::Contains("[IMPORT] Extracting OVA..."));

  pugi::xml_document doc;
  auto text = readFile(layout.vmXmlFile(name));
  ASSERT_TRUE(text && doc.load_string(text->c_str()));
  EXPECT_EQ(std::string(doc.child("domain").child_value("name")), name);
  EXPECT_EQ(std::string(doc.child("domain").child("devices").child("disk").child("source").attribute("file").value()),
            target);
}

TEST_F(IoTest, ExportAndImportBack) {
  realTools();
  std::string disk = patternDisk(layout.vmstore + "/web.qcow2", "qcow2");
  EXPECT_EQ(writeFile(layout.vmXmlFile("web"),
            "<domain><devices><disk device='cdrom'><source file='/iso/boot.iso'/></disk>"
            "<disk device='disk'><source file='" + disk + "'/></disk></devices></domain>").error(), "");
  const std::string dest = root + "/exports";
  ASSERT_EQ(run({"export", "web", dest}), 0) << log.text();
  const std::string ova = dest + "/web.ova";
  EXPECT_EQ(sh("tar -tf '" + ova + "'"), "web.ovf\nweb.vmdk\n");
  EXPECT_EQ(sh("tar -xOf '" + ova + "' web.ovf"), ovfDescriptor("web"));
  EXPECT_FALSE(pathExists(dest + "/web_ova_build"));
  EXPECT_THAT(log.lines(), ElementsAre("[EXPORT] Starting export for VM 'web'", "[EXPORT] Converting disk...",
                                       "[EXPORT] Assembling OVA...", "[EXPORT-SUCCESS] OVA saved to: " + ova));
  EXPECT_THAT(commands("qemu-img"),
              ElementsAre("qemu-img convert -U -f qcow2 -O vmdk -o subformat=streamOptimized " + disk + " " + dest +
                          "/web_ova_build/web.vmdk"));
  // Member names follow "--": a VM named like an option stays a file name for tar.
  // tar writes a temporary name beside the OVA, renamed into place when it is done.
  EXPECT_THAT(commands("tar"), ElementsAre(::testing::MatchesRegex("tar -cvf " + dest +
                                                                   "/\\.tarvo-export-\\w{6} -C " + dest +
                                                                   "/web_ova_build -- web.ovf web.vmdk")));
  EXPECT_EQ(entries(dest), std::vector<std::string>{"web.ova"});
  EXPECT_EQ(modeOf(ova), 0666u & ~currentUmask());

  ASSERT_EQ(run({"import", ova, "back"}), 0) << log.text();
  EXPECT_TRUE(identical(disk, layout.vmstore + "/back.qcow2"));

  // A build directory that is already there is not ours to remove.
  EXPECT_EQ(makeDirs(dest + "/web_ova_build").error(), "");
  EXPECT_EQ(writeFile(dest + "/web_ova_build/keep", "x").error(), "");
  log.clear();
  EXPECT_EQ(run({"export", "web", dest}), 1);
  EXPECT_EQ(log.lines().back(), "[EXPORT-ERROR] Build directory " + dest + "/web_ova_build already exists");
  EXPECT_EQ(readFile(dest + "/web_ova_build/keep").valueOr("<missing>"), "x");

  log.clear();
  EXPECT_EQ(run({"export", "nope", dest}), 1);
  EXPECT_EQ(log.lines().back(), "[EXPORT-ERROR] unable to read XML: open " + layout.vmXmlFile("nope") +
                                    ": no such file or directory");
}

// The OVA name only ever shows a whole archive: an earlier OVA is replaced by another
// file (a second name of it keeps the old bytes), a link there is replaced rather than
// written through, and a tar that fails half-way leaves the earlier OVA as it was.
TEST_F(IoTest, ExportPublishesOnlyAWholeArchive) {
  realTools();
  exportableVM("web");
  const std::string dest = tl.dir().mkdir("exports");
  const std::string ova = dest + "/web.ova";
  const std::string old(3 << 20, 'o');
  EXPECT_EQ(writeFile(ova, old).error(), "");
  ASSERT_EQ(::link(ova.c_str(), (root + "/old-copy").c_str()), 0);
  ASSERT_EQ(run({"export", "web", dest}), 0) << log.text();
  EXPECT_EQ(sh("tar -tf '" + ova + "'"), "web.ovf\nweb.vmdk\n");
  EXPECT_EQ(readFile(root + "/old-copy").valueOr("<missing>"), old);
  EXPECT_EQ(entries(dest), std::vector<std::string>{"web.ova"});

  for (const std::string& target : {root + "/victim.conf", root + "/missing.conf"}) {
    SCOPED_TRACE(target);
    fs::remove(ova);
    fs::create_symlink(target, ova);
    if (target.ends_with("victim.conf")) {
      ASSERT_EQ(writeFile(target, "keep = me\n", 0600).error(), "");
    }
    ASSERT_EQ(run({"export", "web", dest}), 0) << log.text();
    EXPECT_FALSE(fs::is_symlink(ova));
    EXPECT_EQ(sh("tar -tf '" + ova + "'"), "web.ovf\nweb.vmdk\n");
    if (target.ends_with("victim.conf")) {
      EXPECT_EQ(readFile(target).valueOr("<missing>"), "keep = me\n");
      EXPECT_EQ(modeOf(target), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }

  // tar writes part of an archive, then fails.
  const std::string earlier = readFile(ova).valueOr("");
  runner.setScript([](const Command& c) -> std::optional<CommandResult> {
    if (c.argv[0] == "tar") {
      EXPECT_EQ(writeFile(c.argv[2], "half an archive").error(), "");
      return RecordingRunner::exited(2, "tar: web.vmdk: Cannot read: Input/output error\n");
    }
    if (c.argv[0] == "qemu-img") return processRunner().run(c);
    return std::nullopt;
  });
  log.clear();
  EXPECT_EQ(run({"export", "web", dest}), 1);
  EXPECT_EQ(log.lines().back(), "[EXPORT-ERROR] Tar failed");
  EXPECT_EQ(readFile(ova).valueOr("<missing>"), earlier);
  for (const std::string& name : entries(dest)) EXPECT_FALSE(name.starts_with(".tarvo-export")) << name;
}

TEST_F(IoTest, CloneIsStandaloneAndOwnsItsDisk) {
  realTools();
  const std::string base = patternDisk(root + "/base.qcow2", "qcow2");
  const std::string disk = layout.vmstore + "/web.qcow2";
  sh("qemu-img create -q -f qcow2 -b '" + base + "' -F qcow2 '" + disk + "' && qemu-io -c 'write -q -P 0x11 1M 64k' '" +
     disk + "'");
  const std::string src =
      "<domain type='kvm'>\n  <name>web</name>\n  <os>\n    <nvram>" + layout.vmstore +
      "/web_VARS.fd</nvram>\n  </os>\n  <devices>\n    <disk type='file' device='disk'>\n"
      "      <source file='" + disk + "'/>\n    </disk>\n"
      "    <interface type='bridge'>\n      <mac address='52:54:00:00:00:01'/>\n    </interface>\n  </devices>\n</domain>";
  EXPECT_EQ(writeFile(layout.vmXmlFile("web"), src).error(), "");
  EXPECT_EQ(writeFile(layout.vmstore + "/web_VARS.fd", "vars").error(), "");

  ASSERT_EQ(run({"clone", "web", "web2"}), 0) << log.text();
  const std::string newDisk = layout.vmstore + "/web2.qcow2";
  EXPECT_TRUE(identical(disk, newDisk));
  EXPECT_THAT(sh("qemu-img info -U --output=json '" + newDisk + "'"), ::testing::Not(HasSubstr("backing")));
  EXPECT_EQ(readFile(layout.vmXmlFile("web2")).valueOr("<missing>"),
            cloneDefinition(src, {"web", "web2", disk, newDisk, kUuid}));
  EXPECT_THAT(*readFile(layout.vmXmlFile("web2")), HasSubstr("/web2_VARS.fd</nvram>"));
  EXPECT_FALSE(pathExists(layout.vmstore + "/web2_VARS.fd"));  // libvirt makes a fresh one
  EXPECT_THAT(runner.lines(), ElementsAre("virsh domstate web2", "qemu-img convert -U -f qcow2 -O qcow2 " + disk + " " + newDisk,
                                          "virsh define " + layout.vmXmlFile("web2"), "virsh destroy web2"));
  EXPECT_EQ(log.lines().back(),
            std::string("[CLONE-SUCCESS] VM 'web2' cloned successfully in SHUTOFF state (UUID: ") + kUuid + ")!");
}

TEST_F(IoTest, CloneRefusals) {
  realTools();
  const std::string disk = patternDisk(layout.vmstore + "/web.qcow2", "qcow2");
  const std::string data = layout.vmstore + "/web-data.qcow2";
  auto define = [&](const std::string& name, const std::string& extra) {
    EXPECT_EQ(writeFile(layout.vmXmlFile(name), "<domain>\n  <name>" + name + "</name>\n  <devices>\n"
                                      "    <disk type='file' device='disk'><source file='" + disk + "'/></disk>\n" +
                                          extra + "  </devices>\n</domain>").error(), "");
  };
  define("two", "    <disk type='file' device='disk'><source file='" + data + "'/></disk>\n");
  define("web", "");
  EXPECT_EQ(writeFile(layout.vmXmlFile("gone"), "<domain><devices><disk device='disk'><source file='/VMSTORE/none.qcow2'/>"
                                      "</disk></devices></domain>").error(), "");
  struct Case {
    std::string source, clone;
    std::string message;
  } cases[] = {
      {"two", "copy",
       "[CLONE-ERROR] The clone would write to " + data +
           " together with 'two'; mark that disk read-only or shareable, or detach it, before cloning."},
      // The clone's disk would be the source's own disk.
      {"web", "web", "[CLONE-ERROR] Target disk " + disk + " already exists; nothing was changed."},
      {"web", "two", "[CLONE-ERROR] Definition file " + layout.vmXmlFile("two") + " already exists; nothing was changed."},
      {"gone", "copy", "[CLONE-ERROR] Il file disco sorgente '/VMSTORE/none.qcow2' non è accessibile."},
      {"nope", "copy", "[CLONE-ERROR] unable to read XML: open " + layout.vmXmlFile("nope") + ": no such file or directory"},
      {"web", "../escape", "[CLONE-ERROR] VM name must not contain \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.clone);
    log.clear();
    runner.clear();
    EXPECT_EQ(run({"clone", c.source, c.clone}), 1);
    EXPECT_EQ(log.lines().back(), c.message);
    EXPECT_TRUE(commands("qemu-img").empty());
    EXPECT_TRUE(commands("virsh define").empty());
  }
  EXPECT_FALSE(pathExists(layout.vmstore + "/copy.qcow2"));
  EXPECT_FALSE(pathExists(layout.vmXmlFile("copy")));
  EXPECT_EQ(processRunner().run({{"qemu-img", "check", "-q", disk}}).exitCode, 0);
}

TEST_F(IoTest, StorageCommands) {
  const std::string d = tl.dir().mkdir("files");
  EXPECT_EQ(writeFile(d + "/a.img", "alpha", 0640).error(), "");
  EXPECT_EQ(makeDirs(d + "/into").error(), "");
  EXPECT_EQ(makeDirs(d + "/full/x").error(), "");

  EXPECT_EQ(run({"storage", "copy", d + "/a.img", d + "/into"}), 0) << log.text();
  EXPECT_EQ(readFile(d + "/into/a.img").valueOr("<missing>"), "alpha");
  EXPECT_THAT(log.lines(), ElementsAre("[STORAGE] Avvio copia: " + d + "/a.img -> " + d + "/into/a.img",
                                       "[STORAGE-SUCCESS] File copiato con successo."));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"storage", "copy", d + "/a.img", d}, 1, "[STORAGE-ERROR] Origine e destinazione sono lo stesso file: " + d + "/a.img"},
      {{"storage", "copy", d + "/a.img", d + "/into/a.img"}, 1,
       "[STORAGE-ERROR] La destinazione esiste già, non viene sovrascritta: " + d + "/into/a.img"},
      {{"storage", "copy", d + "/none", d + "/b"}, 1,
       "[STORAGE-ERROR] Impossibile aprire origine: open " + d + "/none: no such file or directory"},
      {{"storage", "copy", d + "/a.img", d + "/no/b"}, 1,
       "[STORAGE-ERROR] Impossibile creare destinazione: open " + d + "/no/b: no such file or directory"},
      {{"storage", "delete", d + "/full"}, 1,
       "[STORAGE-ERROR] Errore durante l'eliminazione: remove " + d + "/full: directory not empty"},
      {{"storage", "delete", d + "/into/a.img"}, 0, "[STORAGE-SUCCESS] File eliminato."},
      {{"storage", "delete", d + "/full/x"}, 0, "[STORAGE-SUCCESS] File eliminato."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    log.clear();
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(log.lines().back(), c.message);
  }
  EXPECT_EQ(readFile(d + "/a.img").valueOr("<missing>"), "alpha");
  EXPECT_FALSE(pathExists(d + "/into/a.img"));
  EXPECT_FALSE(pathExists(d + "/full/x"));

  out.str("");
  EXPECT_EQ(run({"storage", "list", d}), 0);
  EXPECT_EQ(out.str(), "[{\"name\":\"a.img\",\"size\":5,\"type\":\"file\"}]\n");
  out.str("");
  EXPECT_EQ(run({"storage", "list", d + "/none"}), 0);
  EXPECT_EQ(out.str(), "{\"error\": \"open " + d + "/none: no such file or directory\"}\n");
}

TEST_F(IoTest, Snapshots) {
  const std::string state = R"({"nodes": {"node1": {"host_ip": "10.0.0.1"}, "node2": {"host_ip": "10.0.0.2"},
      "node3": {"host_ip": "10.0.0.3/system?command=/tmp/x&x="}, "node4": {}},
    "vms": {"u1": {"name": "web", "host_id": "node2"}, "u2": {"name": "db", "host_id": "node1"},
            "u3": {"name": "evil", "host_id": "node3"}, "u4": {"name": "lost", "host_id": "node4"},
            "u5": {"name": "-dash", "host_id": "node2"}}})";
  struct Case {
    std::string vm;
    std::string snapshot;
    int status;
    std::vector<std::string> commands;
    std::string message;  // the log line before the outcome
  } cases[] = {
      {"web", "s1", 0, {"virsh -c qemu+ssh://root@10.0.0.2/system snapshot-create-as web s1 --atomic"},
       "[SNAPSHOT] VM 'web' localizzata sul nodo 'node2' (10.0.0.2). Esecuzione remota..."},
      {"db", "s1", 0, {"virsh snapshot-create-as db s1 --atomic"}, "[SNAPSHOT] Esecuzione snapshot in locale su node1..."},
      {"unknown", "s1", 0, {"virsh snapshot-create-as unknown s1 --atomic"},
       "[SNAPSHOT] Esecuzione snapshot in locale su node1..."},
      {"-dash", "-s", 0,
       {"virsh -c qemu+ssh://root@10.0.0.2/system snapshot-create-as --domain -dash --name -s --atomic"},
       "[SNAPSHOT] VM '-dash' localizzata sul nodo 'node2' (10.0.0.2). Esecuzione remota..."},
      {"evil", "s1", 1, {},
       "[SNAPSHOT-ERROR] Indirizzo non valido per il nodo 'node3': \"10.0.0.3/system?command=/tmp/x&x=\""},
      {"lost", "s1", 1, {}, "[SNAPSHOT-ERROR] Indirizzo non valido per il nodo 'node4': \"\""},
  };
  EXPECT_EQ(writeFile(layout.stateFile(), state).error(), "");
  runner.answer({"virsh"}, RecordingRunner::ok("Domain snapshot s1 created\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm);
    log.clear();
    runner.clear();
    EXPECT_EQ(run({"snapshot", c.vm, c.snapshot}), c.status);
    EXPECT_EQ(runner.lines(), c.commands);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[SNAPSHOT] Inizializzazione snapshot '" + c.snapshot + "' per la VM '" + c.vm + "'...");
    EXPECT_EQ(lines[1], c.message);
    if (c.status == 0) {
      // The logger keeps virsh's output on the message's one line, its line feed escaped.
      EXPECT_TRUE(log.contains("[SNAPSHOT-SUCCESS] Snapshot '" + c.snapshot + "' per VM '" + c.vm +
                               "' creato con successo!\\nDomain snapshot s1 created\n"))
          << log.text();
    }
  }
}

TEST_F(IoTest, SnapshotFailures) {
  struct Case {
    std::string state;  // empty: no state file
    std::string message;
  } cases[] = {
      {"", "[SNAPSHOT-ERROR] Impossibile leggere lo stato del cluster: open " + layout.stateFile() +
               ": no such file or directory"},
      {"{not json", "[SNAPSHOT-ERROR] Errore nel parsing di tarvo-state.json: invalid JSON"},
      {R"({"vms": {}})", "[SNAPSHOT-ERROR] Errore creazione snapshot: error: failed to get domain 'web'"},
  };
  runner.answer({"virsh"}, RecordingRunner::exited(1, "error: failed to get domain 'web'\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ::unlink(layout.stateFile().c_str());
    if (!c.state.empty()) {
      EXPECT_EQ(writeFile(layout.stateFile(), c.state).error(), "");
    }
    log.clear();
    EXPECT_EQ(run({"snapshot", "web", "s1"}), 1);
    EXPECT_EQ(log.lines().back(), c.message);
  }
}

TEST_F(IoTest, SnapshotRefusesAStateFileThatIsNoRegularFileOfSaneSize) {
  const std::string path = layout.stateFile();
  struct Case {
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "open " + path + ": not a regular file (a FIFO)"},
      {[&] { std::filesystem::create_symlink("/dev/zero", path); },
       "open " + path + ": not a regular file (a character device)"},
      {[&] {
         EXPECT_EQ(writeFile(path, "").error(), "");
         std::filesystem::resize_file(path, kMaxStateFileBytes + 1);
       },
       "read " + path + ": larger than " + std::to_string(kMaxStateFileBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ::unlink(path.c_str());
    c.plant();
    log.clear();
    EXPECT_EQ(run({"snapshot", "web", "s1"}), 1);
    EXPECT_EQ(log.lines().back(), "[SNAPSHOT-ERROR] Impossibile leggere lo stato del cluster: " + c.reason);
  }
}

TEST_F(IoTest, ProgressOnlyOnATerminalForLargeWork) {
  // Sparse files: large by size, cheap to make and copy.
  const std::string big = layout.vmstore + "/big.qcow2";
  const std::string small = layout.vmstore + "/small.qcow2";
  ASSERT_EQ(writeFile(big, "").error(), "");
  ASSERT_EQ(::truncate(big.c_str(), off_t(kProgressThreshold)), 0);
  EXPECT_EQ(writeFile(small, "x").error(), "");
  auto define = [&](const std::string& vm, const std::string& disk) {
    EXPECT_EQ(writeFile(layout.vmXmlFile(vm), "<domain><devices><disk device='disk'><source file='" + disk +
                                        "'/></disk></devices></domain>").error(), "");
  };
  define("big", big);
  define("small", small);
  runner.answer({"virsh", "domstate"}, RecordingRunner::exited(1));
  runner.setScript([](const Command& c) -> std::optional<CommandResult> {
    if (c.argv[0] != "qemu-img") return std::nullopt;
    std::string shown = "    (0.00/100%)\r    (50.00/100%)\r";
    if (c.onOutput) c.onOutput(shown);
    return RecordingRunner::exited(1, (c.onOutput ? shown : "") + "qemu-img: disk full\n");
  });
  struct Case {
    bool terminal;
    std::string vm;
    bool progress;
  } cases[] = {{true, "big", true}, {true, "small", false}, {false, "big", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm + (c.terminal ? " on a terminal" : ""));
    env.showProgress = c.terminal;
    err.str("");
    log.clear();
    runner.clear();
    EXPECT_EQ(run({"clone", c.vm, c.vm + "-copy"}), 1);
    ASSERT_EQ(runner.argvs().size(), 2u);
    EXPECT_EQ(runner.argvs()[1][2] == "-p", c.progress);
    EXPECT_EQ(err.str(), c.progress ? "    (0.00/100%)\r    (50.00/100%)\r\n" : "");
    // The progress text stays out of the error message.
    EXPECT_EQ(log.lines().back(), "[CLONE-ERROR] Disk copy failed: qemu-img: disk full");
  }

  for (bool terminal : {true, false}) {
    env.showProgress = terminal;
    err.str("");
    const std::string dest = layout.vmstore + (terminal ? "/t.img" : "/n.img");
    EXPECT_EQ(run({"storage", "copy", big, dest}), 0) << log.text();
    EXPECT_EQ(err.str().empty(), !terminal);
    if (terminal) {
      EXPECT_THAT(err.str(), ::testing::EndsWith("\r    (100/100%)\n"));
    }
  }
}

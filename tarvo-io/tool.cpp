#include "tarvo-io/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/textfmt.hpp"
#include "common/validate.hpp"
#include "common/virt/commands.hpp"
#include "tarvo-io/image.hpp"
#include "tarvo-io/storage.hpp"

namespace tarvo::io {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSnapshotHint = "[SNAPSHOT] Use UI or pass direct virsh commands for advanced snapshots.";

int fatal(const std::string& message) {
  logLine(message);
  return 1;
}

std::string prompt(IoEnv& env, const std::string& text) {
  env.out << text << std::flush;
  std::string line;
  std::getline(env.in, line);
  return trimSpace(line);
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool existsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs a qemu-img conversion; a large one on a terminal shows qemu-img's own progress
// line on standard error. The returned output never holds the progress text.
CommandResult runConversion(IoEnv& env, virt::Argv argv, const std::string& source) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.mergeOutput = true;
  const bool progress = env.showProgress && fileSize(source) >= kProgressThreshold;
  if (progress) {
    cmd.argv.insert(cmd.argv.begin() + 2, "-p");
    cmd.onOutput = [&env](std::string_view chunk) { env.err << chunk << std::flush; };
  }
  CommandResult r = env.runner.run(cmd);
  if (progress) {
    r.out = withoutProgress(r.out);
    env.err << "\n" << std::flush;
  }
  return r;
}

CommandResult run(IoEnv& env, virt::Argv argv, bool merge = true) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.mergeOutput = merge;
  return env.runner.run(cmd);
}

// A new file with its whole content on disk; an existing one is never replaced.
Result<void> writeNewFile(const std::string& path, const std::string& data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return errnoError(errno, "open " + path + ": " + errnoText(errno));
  if (auto w = writeAll(fd.fd, data); !w) return Error{w.code(), "write " + path + ": " + w.error()};
  if (::fsync(fd.fd) != 0) return errnoError(errno, "sync " + path + ": " + errnoText(errno));
  if (fd.close() != 0) return errnoError(errno, "close " + path + ": " + errnoText(errno));
  return {};
}

// Import and clone never replace a disk, a definition or a defined VM.
std::string existingTarget(IoEnv& env, const std::string& disk, const std::string& definition,
                           const std::string& name) {
  if (existsNoFollow(disk)) return fmt::format("Target disk {} already exists", disk);
  if (existsNoFollow(definition)) return fmt::format("Definition file {} already exists", definition);
  if (run(env, virt::virsh::domstate(name)).ok())
    return fmt::format("A VM named '{}' is already defined in libvirt", name);
  return "";
}

// Every listing line of a tar archive starts with the member's type: '-' for a regular
// file and 'd' for a directory. Links, devices and pipes are refused.
std::string irregularMember(const std::string& listing) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] != '-' && line[0] != 'd') return line;
  }
  return "";
}

struct SnapshotNode {
  std::string host_ip;
  static void fields(auto& s, auto& v) { v("host_ip", s.host_ip); }
};
struct SnapshotVM {
  std::string name;
  std::string host_id;
  static void fields(auto& s, auto& v) {
    v("name", s.name);
    v("host_id", s.host_id);
  }
};
struct ClusterStateSnapshotInfo {
  std::map<std::string, SnapshotNode> nodes;
  std::map<std::string, SnapshotVM> vms;
  static void fields(auto& s, auto& v) {
    v("nodes", s.nodes);
    v("vms", s.vms);
  }
};

int interactiveImport(IoEnv& env) {
  std::string source = prompt(env, "\n[IMPORT] Source file path: ");
  std::string name = prompt(env, "[IMPORT] New VM Name: ");
  if (source.empty() || name.empty()) {
    env.out << "[ERROR] Missing data." << std::endl;
    return 0;
  }
  return importVM(env, source, name, env.layout.vmstore);
}

int interactiveExport(IoEnv& env) {
  std::string vm = prompt(env, "\n[EXPORT] Source VM Name: ");
  std::string dir = prompt(env, "[EXPORT] Destination Directory: ");
  if (vm.empty() || dir.empty()) {
    env.out << "[ERROR] Missing data." << std::endl;
    return 0;
  }
  return exportVM(env, vm, dir);
}

int interactiveClone(IoEnv& env) {
  std::string source = prompt(env, "\n[CLONE] Source VM Name: ");
  std::string name = prompt(env, "[CLONE] New Clone Name: ");
  if (source.empty() || name.empty()) {
    env.out << "[ERROR] Missing VM names." << std::endl;
    return 0;
  }
  return cloneVM(env, source, name);
}

int storageCommand(const std::vector<std::string>& args, IoEnv& env) {
  if (args.size() < 2) return fatal("[ERROR] Missing storage subcommand (list, move, delete)");
  const std::string& sub = args[1];
  if (sub == "list") return args.size() == 3 ? listStorage(env, args[2]) : 0;
  if (sub == "copy") return args.size() == 4 ? copyFile(env, args[2], args[3]) : 0;
  if (sub == "delete") return args.size() == 3 ? deleteFile(env, args[2]) : 0;
  return fatal("Unknown storage command");
}

}  // namespace

int runIo(const std::vector<std::string>& args, IoEnv& env) {
  if (args.empty()) return interactiveMode(env);
  const std::string& cmd = args[0];
  const size_t n = args.size();
  if (cmd == "import") {
    if (n < 3) return interactiveImport(env);
    return importVM(env, args[1], args[2], n >= 4 ? args[3] : env.layout.vmstore);
  }
  if (cmd == "export") return n == 3 ? exportVM(env, args[1], args[2]) : interactiveExport(env);
  if (cmd == "clone") return n == 3 ? cloneVM(env, args[1], args[2]) : interactiveClone(env);
  if (cmd == "snapshot") {
    if (n == 3) return createSnapshot(env, args[1], args[2]);
    env.out << kSnapshotHint << std::endl;
    return 0;
  }
  if (cmd == "storage") return storageCommand(args, env);
  return fatal("Unknown command: " + cmd);
}

int interactiveMode(IoEnv& env) {
  env.out << "=== Tarvo-HV IO Manager ===\n"
             "1) Import VM (OVA/VMDK/QCOW2)\n"
             "2) Export VM (to OVA)\n"
             "3) Clone VM\n"
             "4) Snapshot Management\n";
  std::string choice = prompt(env, "\nSelect an operation [1-4]: ");
  if (choice == "1") return interactiveImport(env);
  if (choice == "2") return interactiveExport(env);
  if (choice == "3") return interactiveClone(env);
  if (choice == "4") {
    env.out << kSnapshotHint << std::endl;
    return 0;
  }
  env.out << "Invalid choice." << std::endl;
  return 0;
}

Result<std::string> vmDiskPath(const Layout& layout, const std::string& vm) {
  auto text = readRegularFile(layout.vmXmlFile(vm), kMaxDefinitionBytes);
  if (!text) return Error{text.code(), "unable to read XML: " + text.error()};
  return primaryDisk(*text);
}

int importVM(IoEnv& env, const std::string& source, const std::string& name, const std::string& dir) {
  logf("[IMPORT] Starting import for VM '{}' from {}", name, source);
  if (auto v = validate::vmName(name); !v) return fatal("[IMPORT-ERROR] Invalid VM name: " + v.error());
  const std::string target = dir + "/" + name + ".qcow2";
  const std::string definition = env.layout.vmXmlFile(name);
  if (std::string e = existingTarget(env, target, definition, name); !e.empty())
    return fatal("[IMPORT-ERROR] " + e + "; nothing was changed.");
  ignoreResult(makeDirs(dir), "the conversion into it reports a missing directory");

  std::string file = source;
  std::string work;
  const bool ova = asciiLower(source).ends_with(".ova");
  if (ova) {
    work = env.layout.importsDir() + "/" + name + "_extract";
    // What an earlier failed import left would compete for the largest file.
    std::error_code ec;
    fs::remove_all(work, ec);
    ignoreResult(makeDirs(work), "tar reports a missing directory");
    logLine("[IMPORT] Extracting OVA...");
    CommandResult list = run(env, {"tar", "-tvf", virt::pathArg(source)}, false);
    if (!list.ok()) return fatal("[IMPORT-ERROR] Failed to extract: " + list.errorText());
    if (std::string m = irregularMember(list.out); !m.empty())
      return fatal("[IMPORT-ERROR] OVA member is not a regular file: " + m);
    CommandResult x = run(env, {"tar", "-xf", virt::pathArg(source), "-C", work,
                                    // As root tar would keep the archive's owners and setuid bits.
                                    "--no-same-owner", "--no-same-permissions"});
    if (!x.ok()) return fatal("[IMPORT-ERROR] Failed to extract: " + x.errorText());
    std::string other;
    file = findLargestFile(work, &other);
    if (!other.empty()) return fatal("[IMPORT-ERROR] OVA member is not a regular file: " + other);
    if (file.empty()) return fatal("[IMPORT-ERROR] No disk image found in the OVA");
  }

  // Image files from outside may name other files of this host (extents, backing and
  // data files) that a conversion would copy into the new disk.
  CommandResult info = run(env, virt::qemu_img::info(file), false);
  std::string err = "error detecting format";
  std::optional<ImageInfo> image;
  if (info.ok()) {
    auto parsed = parseImageInfo(info.out);
    if (parsed) image = std::move(*parsed);
    else err = parsed.error();
  } else if (std::string why = trimSpace(info.err.empty() ? info.out : info.err); !why.empty()) {
    err += ": " + why;
  }
  if (!image) return fatal("[IMPORT-ERROR] Image refused: " + err);
  const std::string allowed = ova ? work : fs::absolute(file).parent_path().string();
  if (std::string why = imageRefusal(*image, allowed); !why.empty())
    return fatal("[IMPORT-ERROR] Image refused: " + why);

  logf("[IMPORT] Converting {} -> qcow2...", image->format);
  CommandResult conv = runConversion(env, virt::qemu_img::convert(image->format, "qcow2", file, target), file);
  if (!conv.ok()) return fatal("[IMPORT-ERROR] Conversion failed: " + conv.out);
  if (auto s = syncFile(target); !s) return fatal("[IMPORT-ERROR] Conversion failed: " + s.error());

  Result<std::string> uuid = env.newUuid();
  if (!uuid) return fatal("[IMPORT-ERROR] Failed to generate XML: " + uuid.error());
  ignoreResult(makeDirs(env.layout.vmsXmlDir()), "writing the definition reports a missing directory");
  if (auto w = writeNewFile(definition, importDefinition(name, *uuid, target, env.platform), 0666); !w)
    return fatal("[IMPORT-ERROR] Failed to generate XML: " + w.error());

  logLine("[IMPORT] Defining VM in libvirt (State: SHUTOFF)...");
  CommandResult def = run(env, virt::virsh::define(definition));
  if (!def.ok()) return fatal("[IMPORT-ERROR] Failed to define VM in libvirt: " + def.out);
  ignoreResult(run(env, virt::virsh::destroy(name)), "it only makes sure the VM is shut off; an error means it already was");
  logf("[IMPORT-SUCCESS] VM '{}' imported and registered successfully in SHUTOFF state!", name);
  if (ova) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}

int exportVM(IoEnv& env, const std::string& vm, const std::string& dir) {
  logf("[EXPORT] Starting export for VM '{}'", vm);
  if (auto v = validate::vmName(vm); !v) return fatal("[EXPORT-ERROR] " + v.error());
  Result<std::string> disk = vmDiskPath(env.layout, vm);
  if (!disk) return fatal("[EXPORT-ERROR] " + disk.error());

  const std::string build = dir + "/" + vm + "_ova_build";
  // The build directory is removed whole at the end: it must be ours, made by this run.
  if (auto made = makeDirs(dir); !made) return fatal("[EXPORT-ERROR] " + made.error());
  if (::mkdir(build.c_str(), 0700) != 0) {
    if (errno == EEXIST) return fatal("[EXPORT-ERROR] Build directory " + build + " already exists");
    return fatal("[EXPORT-ERROR] mkdir " + build + ": " + errnoText(errno));
  }

  logLine("[EXPORT] Converting disk...");
  const std::string vmdk = build + "/" + vm + ".vmdk";
  CommandResult conv = runConversion(
      env, virt::qemu_img::convert("qcow2", "vmdk", *disk, vmdk, "subformat=streamOptimized"), *disk);
  if (!conv.ok()) return fatal("[EXPORT-ERROR] Conversion failed");
  ignoreResult(writeFile(build + "/" + vm + ".ovf", ovfDescriptor(vm), 0644), "tar fails on a missing descriptor");

  logLine("[EXPORT] Assembling OVA...");
  const std::string ova = dir + "/" + vm + ".ova";
  // tar writes a name of this run's own, made here exclusively (so never a link someone
  // left), and the archive takes the OVA name only once it is whole: a link there is
  // replaced rather than written through, and a failed tar leaves an earlier OVA as it was.
  std::string part = dir + "/.tarvo-export-XXXXXX";
  {
    Fd fd(::mkstemp(part.data()));
    if (!fd.valid()) return fatal("[EXPORT-ERROR] create " + part + ": " + errnoText(errno));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd.fd, 0666 & ~mask);  // the mode tar would have given a new OVA
  }
  CommandResult tar = run(env, {"tar", "-cvf", virt::pathArg(part), "-C", build, "--", vm + ".ovf", vm + ".vmdk"});
  if (!tar.ok()) {
    ::unlink(part.c_str());
    return fatal("[EXPORT-ERROR] Tar failed");
  }
  if (auto s = syncFile(part); !s) {
    ::unlink(part.c_str());
    return fatal("[EXPORT-ERROR] Tar failed: " + s.error());
  }
  if (auto r = renameIntoPlace(part, ova); !r) return fatal("[EXPORT-ERROR] " + r.error());
  logf("[EXPORT-SUCCESS] OVA saved to: {}", ova);
  std::error_code ec;
  fs::remove_all(build, ec);
  return 0;
}

int cloneVM(IoEnv& env, const std::string& source, const std::string& name) {
  logf("[CLONE] Starting: '{}' -> '{}'", source, name);
  if (auto v = validate::vmName(source); !v) return fatal("[CLONE-ERROR] " + v.error());
  if (auto v = validate::vmName(name); !v) return fatal("[CLONE-ERROR] " + v.error());
  auto xmlText = readRegularFile(env.layout.vmXmlFile(source), kMaxDefinitionBytes);
  if (!xmlText) return fatal("[CLONE-ERROR] unable to read XML: " + xmlText.error());
  auto disk = primaryDisk(*xmlText);
  if (!disk) return fatal("[CLONE-ERROR] " + disk.error());
  struct stat st;
  if (::stat(disk->c_str(), &st) != 0 && errno == ENOENT)
    return fatal(fmt::format("[CLONE-ERROR] Il file disco sorgente '{}' non è accessibile.", *disk));

  const std::string newDisk = env.layout.vmstore + "/" + name + ".qcow2";
  const std::string definition = env.layout.vmXmlFile(name);
  if (std::string e = existingTarget(env, newDisk, definition, name); !e.empty())
    return fatal("[CLONE-ERROR] " + e + "; nothing was changed.");

  Result<std::string> uuid = env.newUuid();
  if (!uuid) return fatal("[CLONE-ERROR] Failed to save XML: " + uuid.error());
  const std::string cloneXml = cloneDefinition(*xmlText, {source, name, *disk, newDisk, *uuid});
  // Two guests writing one disk destroy it: every disk the clone keeps must be its own,
  // read-only or shareable.
  if (std::string shared = sharedWritableDisk(cloneXml, newDisk); !shared.empty())
    return fatal(fmt::format(
        "[CLONE-ERROR] The clone would write to {} together with '{}'; mark that disk read-only or "
        "shareable, or detach it, before cloning.",
        shared, source));

  logf("[CLONE] Copying disk from {} ...", *disk);
  CommandResult conv = runConversion(env, virt::qemu_img::convert("qcow2", "qcow2", *disk, newDisk), *disk);
  if (!conv.ok()) return fatal("[CLONE-ERROR] Disk copy failed: " + conv.out);
  if (auto s = syncFile(newDisk); !s) return fatal("[CLONE-ERROR] Disk copy failed: " + s.error());

  if (auto w = writeNewFile(definition, cloneXml, 0666); !w) return fatal("[CLONE-ERROR] Failed to save XML: " + w.error());
  logLine("[CLONE] Defining VM in libvirt (State: SHUTOFF)...");
  CommandResult def = run(env, virt::virsh::define(definition));
  if (!def.ok()) return fatal("[CLONE-ERROR] Failed to define VM in libvirt: " + def.out);
  ignoreResult(run(env, virt::virsh::destroy(name)), "it only makes sure the VM is shut off; an error means it already was");
  logf("[CLONE-SUCCESS] VM '{}' cloned successfully in SHUTOFF state (UUID: {})!", name, *uuid);
  return 0;
}

int listStorage(IoEnv& env, const std::string& dir) {
  env.out << storageListing(dir) << "\n" << std::flush;
  return 0;
}

int copyFile(IoEnv& env, const std::string& source, const std::string& dest) {
  std::string target = dest;
  if (isDirectory(dest)) target = dest + "/" + fs::path(source).filename().string();
  logf("[STORAGE] Avvio copia: {} -> {}", source, target);

  struct stat a, b;
  if (::stat(source.c_str(), &a) != 0)
    return fatal("[STORAGE-ERROR] Impossibile aprire origine: open " + source + ": " + errnoText(errno));
  if (::stat(target.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return fatal("[STORAGE-ERROR] Origine e destinazione sono lo stesso file: " + target);
  if (existsNoFollow(target))
    return fatal("[STORAGE-ERROR] La destinazione esiste già, non viene sovrascritta: " + target);

  Progress progress;
  int shown = -1;
  if (env.showProgress && uint64_t(a.st_size) >= kProgressThreshold) {
    progress = [&](uint64_t done, uint64_t total) {
      int pct = total ? int(done * 100 / total) : 100;
      if (pct == shown) return;
      shown = pct;
      env.err << fmt::format("\r    ({}/100%)", pct) << std::flush;
    };
  }
  CopyError e = copyFileSparse(source, target, progress);
  if (shown >= 0) env.err << "\n" << std::flush;
  switch (e.stage) {
    case CopyStage::Source:
      return fatal("[STORAGE-ERROR] Impossibile aprire origine: " + e.text);
    case CopyStage::Destination:
      return fatal("[STORAGE-ERROR] Impossibile creare destinazione: " + e.text);
    case CopyStage::Data:
      return fatal("[STORAGE-ERROR] Fallita scrittura su disco: " + e.text);
    case CopyStage::None:
      break;
  }
  logLine("[STORAGE-SUCCESS] File copiato con successo.");
  return 0;
}

int deleteFile(IoEnv& env, const std::string& path) {
  logf("[STORAGE] Eliminazione: {}", path);
  if (::remove(path.c_str()) != 0)
    return fatal("[STORAGE-ERROR] Errore durante l'eliminazione: remove " + path + ": " + errnoText(errno));
  logLine("[STORAGE-SUCCESS] File eliminato.");
  return 0;
}

int createSnapshot(IoEnv& env, const std::string& vm, const std::string& snapshot) {
  logf("[SNAPSHOT] Inizializzazione snapshot '{}' per la VM '{}'...", snapshot, vm);
  auto text = readSharedFile(env.layout.stateFile(), kMaxStateFileBytes);
  if (!text) return fatal("[SNAPSHOT-ERROR] Impossibile leggere lo stato del cluster: " + text.error());
  ClusterStateSnapshotInfo state;
  json::ParseResult pr = json::fromJson(*text, state);
  if (!pr.ok()) return fatal("[SNAPSHOT-ERROR] Errore nel parsing di tarvo-state.json: " + pr.error);

  std::string owner;
  for (const auto& [id, rec] : state.vms) {
    if (rec.name == vm) {
      owner = rec.host_id;
      break;
    }
  }
  const std::string local = env.hostName();
  virt::Argv argv;
  if (owner.empty() || owner == local) {
    logf("[SNAPSHOT] Esecuzione snapshot in locale su {}...", local);
    argv = virt::virsh::snapshotCreateAs(vm, snapshot);
  } else {
    auto node = state.nodes.find(owner);
    const std::string addr = node == state.nodes.end() ? "" : node->second.host_ip;
    // The address becomes part of a libvirt URI, whose parameters can name programs to run.
    if (!validate::hostAddress(addr))
      return fatal(fmt::format("[SNAPSHOT-ERROR] Indirizzo non valido per il nodo '{}': {}", owner, tarvo::quoted(addr)));
    logf("[SNAPSHOT] VM '{}' localizzata sul nodo '{}' ({}). Esecuzione remota...", vm, owner, addr);
    argv = virt::virsh::snapshotCreateAs(vm, snapshot, virt::remoteUri(addr));
  }
  CommandResult r = run(env, argv);
  if (!r.ok()) return fatal("[SNAPSHOT-ERROR] Errore creazione snapshot: " + r.out);
  logf("[SNAPSHOT-SUCCESS] Snapshot '{}' per VM '{}' creato con successo!\n{}", snapshot, vm, r.out);
  return 0;
}

}  // namespace tarvo::io

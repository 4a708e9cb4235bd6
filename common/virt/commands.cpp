#include "common/virt/commands.hpp"

namespace tarvo::virt {

namespace {

bool dashed(const std::string& s) { return !s.empty() && s[0] == '-'; }

Argv withDomain(Argv head, const std::string& name, Argv tail = {}) {
  Argv d = domainArg(name);
  head.insert(head.end(), d.begin(), d.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Argv snapshotArg(const std::string& snapshot) {
  if (dashed(snapshot)) return {"--snapshotname", snapshot};
  return {snapshot};
}

}  // namespace

std::string remoteUri(const std::string& address) { return "qemu+ssh://root@" + address + "/system"; }

Argv domainArg(const std::string& name) {
  if (dashed(name)) return {"--domain", name};
  return {name};
}

std::string pathArg(const std::string& path) { return dashed(path) ? "./" + path : path; }

namespace virsh {

Argv define(const std::string& xmlPath) { return {"virsh", "define", pathArg(xmlPath)}; }
Argv start(const std::string& name) { return withDomain({"virsh", "start"}, name); }
Argv destroy(const std::string& name) { return withDomain({"virsh", "destroy"}, name); }
Argv undefine(const std::string& name) { return withDomain({"virsh", "undefine"}, name, {"--nvram"}); }

Argv migrate(const std::string& name, const std::string& uri) {
  Argv a = {"virsh", "migrate", "--live", "--persistent", "--auto-converge", "--compressed"};
  if (dashed(name)) {
    a.insert(a.end(), {"--domain", name, "--desturi", uri});
  } else {
    a.insert(a.end(), {name, uri});
  }
  return a;
}

Argv domjobabort(const std::string& name) { return withDomain({"virsh", "domjobabort"}, name); }
Argv domstate(const std::string& name) { return withDomain({"virsh", "domstate"}, name); }
Argv vncdisplay(const std::string& name) { return withDomain({"virsh", "vncdisplay"}, name); }

Argv snapshotCreateAs(const std::string& name, const std::string& snapshot, const std::string& uri) {
  Argv head = {"virsh"};
  if (!uri.empty()) head.insert(head.end(), {"-c", uri});
  head.push_back("snapshot-create-as");
  Argv tail = dashed(snapshot) ? Argv{"--name", snapshot} : Argv{snapshot};
  tail.push_back("--atomic");
  return withDomain(head, name, tail);
}

Argv snapshotList(const std::string& name) { return withDomain({"virsh", "snapshot-list"}, name); }
Argv snapshotRevert(const std::string& name, const std::string& snapshot) {
  return withDomain({"virsh", "snapshot-revert"}, name, snapshotArg(snapshot));
}
Argv snapshotDelete(const std::string& name, const std::string& snapshot) {
  return withDomain({"virsh", "snapshot-delete"}, name, snapshotArg(snapshot));
}

}  // namespace virsh

namespace qemu_img {

Argv create(const std::string& format, const std::string& path, const std::string& size) {
  return {"qemu-img", "create", "-f", format, pathArg(path), size};
}

Argv info(const std::string& path) { return {"qemu-img", "info", "-U", "--output=json", pathArg(path)}; }

Argv convert(const std::string& srcFormat, const std::string& dstFormat, const std::string& src,
             const std::string& dst, const std::string& options) {
  Argv a = {"qemu-img", "convert", "-U"};
  if (!srcFormat.empty()) a.insert(a.end(), {"-f", srcFormat});
  a.insert(a.end(), {"-O", dstFormat});
  if (!options.empty()) a.insert(a.end(), {"-o", options});
  a.insert(a.end(), {pathArg(src), pathArg(dst)});
  return a;
}

}  // namespace qemu_img

}  // namespace tarvo::virt

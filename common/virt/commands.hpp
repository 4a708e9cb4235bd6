#pragma once
// Argument vectors of the virsh and qemu-img commands the programs run, built in one
// place so each is tested once against its exact vector. argv[0] is the program.
//
// A name or path that starts with "-" would be read as an option: domains then go in
// the "--domain NAME" form, snapshots in "--name NAME", and file paths get a "./" prefix
// (a relative path that means the same file).

#include <string>
#include <vector>

namespace tarvo::virt {

using Argv = std::vector<std::string>;

// "qemu+ssh://root@<address>/system": the libvirt of another host over ssh as root.
std::string remoteUri(const std::string& address);

// The domain as virsh's positional argument: {name}, or {"--domain", name}.
Argv domainArg(const std::string& name);
// A path that cannot be taken for an option.
std::string pathArg(const std::string& path);

namespace virsh {

Argv define(const std::string& xmlPath);
Argv start(const std::string& name);
Argv destroy(const std::string& name);
// With --nvram, so a firmware variable store goes too.
Argv undefine(const std::string& name);
// Live, persistent, auto-converging, compressed migration to uri.
Argv migrate(const std::string& name, const std::string& uri);
Argv domjobabort(const std::string& name);
Argv domstate(const std::string& name);
Argv vncdisplay(const std::string& name);
// An atomic snapshot named snapshot; with a non-empty uri on that host's libvirt
// ("-c" uri before the subcommand).
Argv snapshotCreateAs(const std::string& name, const std::string& snapshot, const std::string& uri = "");
Argv snapshotList(const std::string& name);
Argv snapshotRevert(const std::string& name, const std::string& snapshot);
Argv snapshotDelete(const std::string& name, const std::string& snapshot);

}  // namespace virsh

namespace qemu_img {

Argv create(const std::string& format, const std::string& path, const std::string& size);
// "-U": readable while a running VM holds the image.
Argv info(const std::string& path);
// Converts from srcFormat (left out when empty: qemu-img detects it) to dstFormat;
// options go after "-o" when non-empty.
Argv convert(const std::string& srcFormat, const std::string& dstFormat, const std::string& src,
             const std::string& dst, const std::string& options = "");

}  // namespace qemu_img

}  // namespace tarvo::virt

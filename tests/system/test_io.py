"""tarvo-io with real qemu-img, tar and libvirt on simulated hosts: the appliance round
trip, an imported and a cloned VM defined and booted with this machine's platform
settings, sparse copies in bounded memory, and snapshots here and on the VM's owner
over ssh."""

import json
import os
import resource
import subprocess
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import testbed as tbmod

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

IO = str((tbmod.BIN / "tarvo-io").resolve())

SMALL_DOMAIN = """<domain type='qemu'>
  <name>{name}</name>
  <memory unit='MiB'>32</memory>
  <vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='{disk}'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <memballoon model='none'/>
  </devices>
</domain>
"""


@pytest.fixture(scope="module")
def tb():
    if not os.path.exists(IO):
        pytest.skip(f"{IO} not built")
    tbmod.cleanup_stale()
    with tbmod.Testbed(2, prefix="io") as bed:
        for h in bed.hosts:
            h.path("/etc/tarvo/guard.json").write_text(json.dumps(tbmod.PLATFORM))
            # The bridge imported VMs are attached to.
            h.sh("ip link add br-int type bridge && ip link set br-int up")
        yield bed


def io(host, *args, check=True, env=""):
    res = host.run(["sh", "-c", f"{env} exec \"$0\" \"$@\"", IO, *args], check=False, timeout=300)
    if check and res.returncode != 0:
        raise AssertionError(f"tarvo-io {args} -> {res.returncode}\n{res.stdout}\n{res.stderr}")
    return res


def write_state(tb, nodes, vms):
    (tb.shared / "tarvo-state.json").write_text(json.dumps({"nodes": nodes, "vms": vms}))


def test_appliance_round_trip_defines_and_boots(tb):
    h = tb.hosts[0]
    h.sh("qemu-img create -q -f qcow2 /VMSTORE/pattern.qcow2 16M"
         " && qemu-io -c 'write -q -P 0xa5 0 1M' -c 'write -q -P 0x3c 15M 1M' /VMSTORE/pattern.qcow2")
    io(h, "import", "/VMSTORE/pattern.qcow2", "src")
    # An OVA name left as a link to a host file: replaced, never written through.
    h.sh("mkdir -p /VMSTORE/out && echo 'keep = me' > /etc/tarvo-victim.conf && "
         "ln -s /etc/tarvo-victim.conf /VMSTORE/out/src.ova")
    io(h, "export", "src", "/VMSTORE/out")

    ova = "/VMSTORE/out/src.ova"
    assert h.sh("cat /etc/tarvo-victim.conf") == "keep = me\n"
    assert h.sh(f"stat -c %F {ova}") == "regular file\n"
    assert sorted(os.listdir(tb.shared / "out")) == ["src.ova"]
    assert h.sh(f"tar -tf {ova}") == "src.ovf\nsrc.vmdk\n"
    ovf = ET.fromstring(h.sh(f"tar -xOf {ova} src.ovf"))
    ns = "{http://schemas.dmtf.org/ovf/envelope/1}"
    assert ovf.tag == ns + "Envelope"
    assert ovf.find(f"{ns}VirtualSystem/{ns}Name").text == "src"
    assert not (tb.shared / "out" / "src_ova_build").exists()

    io(h, "import", ova, "back")
    assert h.run(["qemu-img", "compare", "/VMSTORE/pattern.qcow2", "/VMSTORE/back.qcow2"]).returncode == 0
    assert not (tb.shared / "imports" / "back_extract").exists()

    text = (tb.shared / "vms-xml" / "back.xml").read_text()
    assert "<domain type='qemu'>" in text and "machine='pc-q35-7.2'" in text and "  <cpu/>\n" in text
    assert h.domain_state("back") == "shut off"
    h.virsh("start", "back")
    try:
        assert h.domain_state("back") == "running"
    finally:
        h.virsh("destroy", "back")


def test_clone_validates_defines_and_is_standalone(tb):
    h = tb.hosts[0]
    h.sh("qemu-img create -q -f qcow2 /VMSTORE/base.qcow2 8M && qemu-io -c 'write -q -P 0x11 0 1M' /VMSTORE/base.qcow2"
         " && qemu-img create -q -f qcow2 -b /VMSTORE/base.qcow2 -F qcow2 /VMSTORE/layered.qcow2"
         " && qemu-io -c 'write -q -P 0x22 4M 1M' /VMSTORE/layered.qcow2")
    (tb.shared / "vms-xml" / "layered.xml").write_text(SMALL_DOMAIN.format(name="layered", disk="/VMSTORE/layered.qcow2"))
    h.virsh("define", "/VMSTORE/vms-xml/layered.xml")

    out = io(h, "clone", "layered", "copy").stdout
    assert "[CLONE-SUCCESS] VM 'copy' cloned successfully in SHUTOFF state (UUID: " in out
    info = json.loads(h.sh("qemu-img info -U --output=json /VMSTORE/copy.qcow2"))
    assert "backing-filename" not in info
    assert h.run(["qemu-img", "compare", "/VMSTORE/layered.qcow2", "/VMSTORE/copy.qcow2"]).returncode == 0
    res = h.run(["virt-xml-validate", "/VMSTORE/vms-xml/copy.xml", "domain"], check=False)
    assert res.returncode == 0, res.stdout + res.stderr
    assert h.domain_state("copy") == "shut off"
    h.virsh("start", "copy")
    h.virsh("destroy", "copy")

    # A second writable disk would be written by both guests.
    (tb.shared / "vms-xml" / "two.xml").write_text(SMALL_DOMAIN.format(name="two", disk="/VMSTORE/layered.qcow2").replace(
        "    <memballoon", "    <disk type='file' device='disk'><source file='/VMSTORE/base.qcow2'/>"
        "<target dev='vdb' bus='virtio'/></disk>\n    <memballoon"))
    res = io(h, "clone", "two", "two-copy", check=False)
    assert res.returncode == 1
    assert "[CLONE-ERROR] The clone would write to /VMSTORE/base.qcow2 together with 'two'" in res.stdout
    assert not (tb.shared / "two-copy.qcow2").exists() and not (tb.shared / "vms-xml" / "two-copy.xml").exists()
    assert h.domain_state("two-copy") == ""


def _capped(limit_bytes):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    return cap


def test_storage_sparse_copy_in_bounded_memory():
    with tempfile.TemporaryDirectory(prefix="tarvo-io-") as d:
        src = Path(d, "big.img")
        size = 2 << 30
        with open(src, "wb") as f:
            f.truncate(size)
            f.write(b"head" * 1024)
            f.seek(size // 2)
            f.write(b"\x01" * 4096)
            f.seek(size - 5)
            f.write(b"tail!")
        os.chmod(src, 0o640)
        into = Path(d, "into")
        into.mkdir()
        # Far less address space than the file: only a streaming copy fits.
        res = subprocess.run([IO, "storage", "copy", str(src), str(into)], capture_output=True, text=True,
                             preexec_fn=_capped(256 << 20), timeout=300)
        assert res.returncode == 0, res.stdout + res.stderr
        assert res.stderr == ""  # no progress line when standard error is not a terminal
        dst = into / "big.img"
        st = dst.stat()
        assert st.st_size == size and st.st_mode & 0o777 == 0o640
        assert st.st_blocks * 512 < 16 << 20, "the copy is not sparse"
        with open(src, "rb") as a, open(dst, "rb") as b:
            for off, n in ((0, 8192), (size // 2 - 10, 5000), (size - 4096, 4096)):
                a.seek(off)
                b.seek(off)
                assert a.read(n) == b.read(n)

        res = subprocess.run([IO, "storage", "copy", str(dst), str(into)], capture_output=True, text=True)
        assert res.returncode == 1 and "[STORAGE-ERROR] Origine e destinazione sono lo stesso file" in res.stdout
        assert dst.stat().st_size == size

        res = subprocess.run([IO, "storage", "list", d], capture_output=True, text=True)
        assert res.returncode == 0
        assert json.loads(res.stdout) == [{"name": "big.img", "size": size, "type": "file"}]
        res = subprocess.run([IO, "storage", "delete", str(into)], capture_output=True, text=True)
        assert res.returncode == 1
        assert res.stdout.rstrip("\n").endswith(
            f"[STORAGE-ERROR] Errore durante l'eliminazione: remove {into}: directory not empty")


def test_snapshots_here_and_on_the_owner(tb):
    h1, h2 = tb.hosts
    for h, name in ((h1, "here"), (h2, "far")):
        h.sh(f"qemu-img create -q -f qcow2 /VMSTORE/{name}.qcow2 8M")
        (tb.shared / "vms-xml" / f"{name}.xml").write_text(SMALL_DOMAIN.format(name=name, disk=f"/VMSTORE/{name}.qcow2"))
        h.virsh("define", f"/VMSTORE/vms-xml/{name}.xml")
    nodes = {h1.name: {"host_ip": h1.addr}, h2.name: {"host_ip": h2.addr}}
    write_state(tb, nodes, {"u1": {"name": "here", "host_id": h1.name}, "u2": {"name": "far", "host_id": h2.name}})

    out = io(h1, "snapshot", "here", "s1").stdout
    assert f"[SNAPSHOT] Esecuzione snapshot in locale su {h1.name}..." in out
    assert h1.virsh("snapshot-list", "here", "--name").split() == ["s1"]

    out = io(h1, "snapshot", "far", "s2").stdout
    assert f"[SNAPSHOT] VM 'far' localizzata sul nodo '{h2.name}' ({h2.addr}). Esecuzione remota..." in out
    assert "[SNAPSHOT-SUCCESS] Snapshot 's2' per VM 'far' creato con successo!" in out
    assert h2.virsh("snapshot-list", "far", "--name").split() == ["s2"]

    # A forged owner address never reaches virsh: a stand-in first on PATH would notice.
    h1.sh("mkdir -p /root/fakebin && printf '#!/bin/sh\\ntouch /root/virsh-ran\\n' > /root/fakebin/virsh"
          " && chmod +x /root/fakebin/virsh")
    forged = h2.addr + "/system?command=/root/x&"
    write_state(tb, {h2.name: {"host_ip": forged}}, {"u2": {"name": "far", "host_id": h2.name}})
    res = io(h1, "snapshot", "far", "s3", check=False, env="PATH=/root/fakebin:$PATH")
    assert res.returncode == 1
    assert f"[SNAPSHOT-ERROR] Indirizzo non valido per il nodo '{h2.name}': {json.dumps(forged)}" in res.stdout
    assert h1.run(["test", "-e", "/root/virsh-ran"], check=False).returncode != 0

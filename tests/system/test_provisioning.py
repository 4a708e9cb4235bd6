"""VM creation, pool registration and the inventory lists on a two-host cluster with
real libvirtd, QEMU and qemu-img. A VM created through the master's API for the other
host is started by that host's worker and reported running by its heartbeat; a VM whose
dependency is not running waits until it runs. The lists describe the master host: a
directory pool with ISO images, a Linux bridge, a libvirt network without an address and
a stand-in ovs-vsctl."""

import json
import os
import time

import pytest

import cluster as clmod
import testbed as tbmod
from cluster import Cluster, report

pytestmark = [
    pytest.mark.usefixtures("diagnostics_on_failure"),
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root"),
    pytest.mark.skipif(bool(clmod.missing_programs()),
                       reason=f"programs not built: {clmod.missing_programs()}"),
]

CYCLE = clmod.FAST_CONFIG["worker_loop_interval_seconds"] + 1
FAKEBIN = "/VMSTORE/test-bin"
HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Open vSwitch is not installed here; its bridge listing is stood in for. br-lan is also
# a Linux bridge, so it is listed once.
STAND_IN_OVS = """#!/bin/sh
[ "$1" = list-br ] && printf 'ovs0\\nbr-lan\\n'
"""


class OvsCluster(Cluster):
    """The daemons find the stand-in ovs-vsctl first on their PATH."""

    def start_guard(self, h):
        fakebin = self.tb.shared / FAKEBIN[len("/VMSTORE/"):]
        fakebin.mkdir(exist_ok=True)
        tool = fakebin / "ovs-vsctl"
        if not tool.exists():
            tool.write_text(STAND_IN_OVS)
            tool.chmod(0o755)
        h.start_daemon("guard", [str(self.bin / "tarvo-guard")], env={"PATH": f"{FAKEBIN}:{HOST_PATH}"})


@pytest.fixture(scope="module")
def cl(ca_cache):
    tbmod.cleanup_stale()
    with OvsCluster(2, ca_cache=ca_cache) as c:
        (c.tb.shared / "images").mkdir(exist_ok=True)
        yield c


def other_than_master(cl):
    m = cl.master()
    return m, next(h for h in cl.hosts if h.name != m.name)


def create_body(name, target, **extra):
    body = {"name": name, "target_host": target, "memory_mb": 32, "vcpus": 1, "video_model": "vga",
            "disk_path": f"/VMSTORE/images/{name}.qcow2", "disk_size": "8M"}
    body.update(extra)
    return body


def test_created_vm_is_started_by_its_target_host(cl):
    master, b = other_than_master(cl)
    t0 = time.monotonic()
    res = cl.api("POST", "/api/v1/vm/create", create_body("made1", b.name, uuid="not-this-one"))
    assert res.status_code == 200, res.text
    assert res.text == '{"status": "VM successfully created and starting up"}'
    assert res.headers["Content-Type"] == "application/json"

    uuid, vm = cl.vm("made1")
    assert uuid != "not-this-one" and len(uuid) == 36
    assert vm["target_host_id"] == b.name
    cl.wait_state(lambda st: st["vms"][uuid].get("state") == 1 and st["vms"][uuid].get("host_id") == b.name
                  and not st["vms"][uuid].get("pending_action"), 20 * CYCLE, "made1 running on B")
    report(f"created VM running on its target host: {time.monotonic() - t0:.1f}s")
    assert "made1" in b.running_domains()
    assert "made1" not in master.running_domains()
    xml = (cl.tb.shared / "vms-xml" / "made1.xml").read_text()
    assert f"<uuid>{uuid}</uuid>" in xml

    # The same name again: the files exist, nothing is overwritten.
    again = cl.api("POST", "/api/v1/vm/create", create_body("made1", b.name))
    assert again.status_code == 409, again.text
    assert len([v for v in cl.state()["vms"].values() if v["name"] == "made1"]) == 1


def test_start_waits_for_a_dependency(cl):
    master, b = other_than_master(cl)
    # A VM without a target is entered shut off and started by nobody.
    assert cl.api("POST", "/api/v1/vm/create", create_body("dep-db", "")).status_code == 200
    db_uuid, _ = cl.vm("dep-db")
    res = cl.api("POST", "/api/v1/vm/create", create_body("dep-app", b.name, depends_on=[db_uuid]))
    assert res.status_code == 200, res.text
    app_uuid, app = cl.vm("dep-app")
    assert app["pending_action"] == "START_PENDING_DEPS"
    assert app["dependency_wait_since"] > 0

    # It stays waiting while its dependency is shut off.
    time.sleep(3 * CYCLE)
    _, app = cl.vm("dep-app")
    assert app["pending_action"] == "START_PENDING_DEPS"
    assert "dep-app" not in b.running_domains()

    # Once the dependency runs, the scheduler releases the start.
    res = cl.api("POST", "/api/v1/vm/action", {"uuid": db_uuid, "action": "START", "target_host_id": b.name})
    assert res.status_code == 200, res.text
    cl.wait_state(lambda st: st["vms"][app_uuid].get("state") == 1 and st["vms"][app_uuid].get("host_id") == b.name,
                  30 * CYCLE, "dep-app running after dep-db")
    assert st_running(cl, db_uuid)


def st_running(cl, uuid):
    return cl.state()["vms"][uuid].get("state") == 1


def test_inventory_lists_describe_the_master_host(cl):
    master, _ = other_than_master(cl)
    master.sh("""
        mkdir -p /var/lib/tarvo-iso/old.iso
        cd /var/lib/tarvo-iso
        echo x > Debian.ISO; echo x > notes.txt; echo x > .iso; echo x > alpine.iso
        ln -sf /etc/hostname link.iso
        virsh -q -c qemu:///system pool-define-as isos dir --target /var/lib/tarvo-iso
        virsh -q -c qemu:///system pool-start isos
        ip link add br-lan type bridge
        cat > /tmp/isolated.xml <<'X'
<network><name>isolated</name><bridge name='virbr7'/></network>
X
        cat > /tmp/samename.xml <<'X'
<network><name>br-lan</name><bridge name='virbr8'/></network>
X
        for n in isolated samename; do
          virsh -q -c qemu:///system net-define /tmp/$n.xml
        done
        virsh -q -c qemu:///system net-start isolated
        virsh -q -c qemu:///system net-start br-lan
    """)
    pools = cl.api("GET", "/api/v1/storage/list")
    assert pools.status_code == 200 and pools.headers["Content-Type"] == "application/json"
    assert pools.json() == {"storage_pools": [{"name": "isos", "path": "/var/lib/tarvo-iso", "type": "libvirt",
                                               "content_type": "", "shared": False, "capacity_gb": 0}]}

    isos = cl.api("GET", "/api/v1/iso/list").json()["isos"]
    assert [(i["file_name"], i["pool_name"], i["full_path"]) for i in isos] == [
        (n, "isos", f"/var/lib/tarvo-iso/{n}") for n in (".iso", "Debian.ISO", "alpine.iso", "link.iso")]

    nets = cl.api("GET", "/api/v1/network/list").json()["networks"]
    names = [(n["name"], n["type"]) for n in nets]
    assert ("br-lan", "bridge") in names and ("ovs0", "bridge") in names
    assert ("virbr7", "bridge") in names and ("isolated", "network") in names
    assert ("br-lan", "network") not in names
    assert len(names) == len(set(n for n, _ in names)), names

    assert cl.api("POST", "/api/v1/iso/list").status_code == 405


def test_pool_registration(cl):
    master, _ = other_than_master(cl)
    master.sh("""
        mkdir -p /var/lib/pool-a /var/lib/pool-b /var/lib/pool-src /var/lib/pool-ro /var/lib/pool-link
        echo x > /var/lib/pool-file
        mount --bind /var/lib/pool-src /var/lib/pool-ro
        mount -o remount,bind,ro /var/lib/pool-ro
        echo keep > /var/lib/precious
        ln -sf /var/lib/precious /var/lib/pool-link/.tarvo_access_test
    """)

    def register(name, path, content="images"):
        return cl.api("POST", "/api/v1/storage/register",
                      {"name": name, "path": path, "type": "dir", "content_type": content,
                       "shared": True, "capacity_gb": 100})

    r = register("f", "/var/lib/pool-file")
    assert (r.status_code, r.text) == (400, "Specified path does not exist or is not a valid directory on Master node\n")

    denied = "Insufficient permissions: operating system denies write access to this path\n"
    r = register("ro", "/var/lib/pool-ro")
    assert (r.status_code, r.text) == (403, denied)
    cl.wait_log(master, "[SECURITY-ERROR] Unable to write to pool /var/lib/pool-ro: ", timeout=10)

    r = register("ln", "/var/lib/pool-link")
    assert (r.status_code, r.text) == (403, denied)
    assert master.sh("cat /var/lib/precious") == "keep\n"

    assert register("main", "/var/lib/pool-a").status_code == 200
    r = register("main", "/var/lib/pool-b", "iso")
    assert (r.status_code, r.text) == (200, '{"status": "Storage Pool verified and registered"}')
    assert cl.state()["storage_pools"] == {"main": {"name": "main", "path": "/var/lib/pool-b", "type": "dir",
                                                    "content_type": "iso", "shared": True, "capacity_gb": 100}}
    assert master.sh("ls -A /var/lib/pool-b") == ""

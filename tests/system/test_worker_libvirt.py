"""The guard worker against a real libvirtd: heartbeats, definition files, tasks from
the state file, the split-brain sweep and failed migrations, on two simulated hosts.
A small recording master on port 8080 of the first host takes the heartbeats and
reports; the worker runs through the test-only worker-probe program."""

import json
import os
import time
import uuid as uuidlib

import pytest

import testbed as tbmod
from testbed import BIN

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

PROBE = str((BIN.parent / "tests" / "worker-probe").resolve())

MASTER_LOG = "/var/log/test-master.jsonl"
MASTER_CODE = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
log = sys.argv[1]
class H(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")
    def log_message(self, *a):
        pass
ThreadingHTTPServer(("0.0.0.0", 8080), H).serve_forever()
"""

STAND_IN_VIRSH = """#!/bin/sh
# Hangs on migrate, as a migration stuck on a slow link does; everything else is real.
if [ "$1" = migrate ]; then
  sleep 300
fi
exec /usr/bin/virsh "$@"
"""


@pytest.fixture(scope="module")
def tb():
    if not os.path.exists(PROBE):
        pytest.skip(f"{PROBE} not built")
    tbmod.cleanup_stale()
    with tbmod.Testbed(2, prefix="wk") as bed:
        master = bed.hosts[0]
        (bed.shared / "scores").mkdir(exist_ok=True)
        master.start_daemon("master", ["python3", "-c", MASTER_CODE, MASTER_LOG],
                            env={"PYTHONDONTWRITEBYTECODE": "1"})
        tbmod._wait_for(lambda: master.run(
            ["python3", "-c", "import socket; socket.create_connection(('127.0.0.1', 8080), 1)"],
            check=False).returncode == 0, 20, 0.1, "test master")
        try:
            yield bed
        finally:
            master.stop_daemon("master")


def write_state(tb, vms=None, master_ip=tbmod.SUBNET + ".1"):
    state = {
        "mode": "",
        "master_node": "wk1",
        "master_ip": master_ip,
        "nodes": {h.name: {"host_ip": h.addr} for h in tb.hosts},
        "vms": vms or {},
        "storage_pools": {},
    }
    path = tb.shared / "tarvo-state.json"
    path.write_text(json.dumps(state, indent=2))


def received(tb, path=None):
    f = tb.hosts[0].path(MASTER_LOG)
    if not f.exists():
        return []
    out = [json.loads(l) for l in f.read_text().splitlines() if l.strip()]
    return [r for r in out if path is None or r["path"] == path]


def probe(host, *args, env=None, timeout=120):
    argv = [PROBE, "--node", host.name, "--ip", host.addr, *args]
    if env:
        argv = ["env", *[f"{k}={v}" for k, v in env.items()], *argv]
    return host.run(argv, check=False, timeout=timeout)


def clear_domains(host):
    for name in host.defined_domains():
        host.virsh("destroy", name, check=False)
        host.virsh("undefine", name, "--snapshots-metadata", check=False)


def heartbeat(tb, host):
    before = len(received(tb, "/api/v1/heartbeat"))
    res = probe(host, "heartbeat")
    assert res.returncode == 0, res.stdout + res.stderr
    beats = received(tb, "/api/v1/heartbeat")
    assert len(beats) == before + 1
    return res.stdout, beats[-1]["body"]


def test_heartbeat_without_domains(tb):
    h2 = tb.hosts[1]
    clear_domains(h2)
    write_state(tb)
    _, body = heartbeat(tb, h2)
    assert '"vms":null}' in body  # null, not []
    hb = json.loads(body)
    assert list(hb) == ["host_id", "host_ip", "timestamp", "power_state", "resources", "vms"]
    assert hb["host_id"] == "wk2" and hb["host_ip"] == h2.addr
    assert hb["power_state"] == "boost"
    assert hb["resources"]["ram_total_mb"] > 0
    assert 0 <= hb["resources"]["cpu_usage_percent"] <= 100
    score = json.loads((tb.shared / "scores" / "wk2.json").read_text())
    assert score["active_vms_count"] == 0 and score["has_snapshots"] is False
    r = score["resources"]
    assert score["score"] == pytest.approx(100 - r["ram_used_mb"] / r["ram_total_mb"] * 100)

    (h2.dir / "cpu" / "cpu0" / "cpufreq" / "scaling_governor").write_text("powersave\n")
    try:
        _, body = heartbeat(tb, h2)
        assert json.loads(body)["power_state"] == "eco"
    finally:
        (h2.dir / "cpu" / "cpu0" / "cpufreq" / "scaling_governor").write_text("performance\n")


def test_heartbeat_lists_domains_and_syncs_definitions(tb):
    h1 = tb.hosts[0]
    clear_domains(h1)
    write_state(tb)
    run_uuid = str(uuidlib.uuid4()).upper()  # libvirt keeps it; the heartbeat lower-cases it
    off_uuid = str(uuidlib.uuid4())
    tb.write_domain_xml("hb-run", run_uuid)
    h1.define_and_start("hb-run")
    # A shut-off domain with a small qcow2 disk, so it can hold a snapshot.
    h1.run(["qemu-img", "create", "-q", "-f", "qcow2", "/var/lib/libvirt/images/hb-off.qcow2", "16M"])
    xml = tbmod.DOMAIN_XML.format(name="hb-off", uuid=off_uuid, memory_mib=32, disk="").replace(
        "<emulator>", "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
        "<source file='/var/lib/libvirt/images/hb-off.qcow2'/><target dev='vda' bus='virtio'/></disk>\n"
        "    <emulator>")
    h1.run(["sh", "-c", "cat > /tmp/hb-off.xml"], input=xml)
    h1.virsh("define", "/tmp/hb-off.xml")
    h1.virsh("snapshot-create-as", "hb-off", "s1")
    for n in ("hb-run", "hb-off"):
        (tb.shared / "vms-xml" / f"{n}.xml").unlink(missing_ok=True)

    out, body = heartbeat(tb, h1)
    vms = {v["name"]: v for v in json.loads(body)["vms"]}
    assert vms["hb-run"] == {"uuid": run_uuid.lower(), "name": "hb-run", "state": 1, "has_snapshots": False}
    assert vms["hb-off"] == {"uuid": off_uuid, "name": "hb-off", "state": 5, "has_snapshots": True}
    for n in ("hb-run", "hb-off"):
        text = (tb.shared / "vms-xml" / f"{n}.xml").read_text()
        assert f"<name>{n}</name>" in text
        assert f"[WORKER] XML configuration for '{n}' synced to GlusterFS" in out
    score = json.loads((tb.shared / "scores" / "wk1.json").read_text())
    assert score["active_vms_count"] == 1 and score["has_snapshots"] is True

    # Unchanged definitions are not written again; a stopped VM's file is kept.
    (tb.shared / "vms-xml" / "hb-off.xml").write_text("<domain>edited</domain>")
    out, _ = heartbeat(tb, h1)
    assert "synced" not in out
    assert (tb.shared / "vms-xml" / "hb-off.xml").read_text() == "<domain>edited</domain>"
    clear_domains(h1)


def test_tasks_from_state_file(tb):
    h1 = tb.hosts[0]
    clear_domains(h1)
    u = tb.write_domain_xml("tk1")
    xml_file = tb.shared / "vms-xml" / "tk1.xml"

    write_state(tb, {u: {"name": "tk1", "host_id": "wk2", "target_host_id": "wk1", "pending_action": "START"}})
    out = probe(h1, "tasks").stdout
    assert "[WORKER] Received TASK: Starting VM 'tk1'" in out
    assert "[WORKER-SUCCESS] VM tk1 started successfully." in out
    assert h1.domain_state("tk1") == "running"

    write_state(tb, {u: {"name": "tk1", "host_id": "wk1", "pending_action": "STOP"}})
    out = probe(h1, "tasks").stdout
    assert "[WORKER-SUCCESS] VM tk1 stopped correctly." in out
    assert h1.domain_state("tk1") == "shut off"

    write_state(tb, {u: {"name": "tk1", "host_id": "wk1", "pending_action": "DESTROY"}})
    out = probe(h1, "tasks").stdout
    assert "[WORKER-ERROR] Error during forced shutdown of tk1: " in out  # it was already off
    assert "[WORKER-SUCCESS] VM 'tk1' destroyed and permanently removed from storage." in out
    assert "tk1" not in h1.defined_domains()
    assert not xml_file.exists()


def test_split_brain_vm_is_killed_and_removed(tb):
    h2 = tb.hosts[1]
    clear_domains(h2)
    u = tb.write_domain_xml("sb1")
    keep = tb.write_domain_xml("sb-arriving")
    h2.define_and_start("sb1")
    h2.define_and_start("sb-arriving")
    write_state(tb, {
        u: {"name": "sb1", "host_id": "wk1"},
        keep: {"name": "sb-arriving", "host_id": "wk1", "target_host_id": "wk2", "pending_action": "MIGRATE"},
    })
    out = probe(h2, "tasks").stdout
    assert ("[WORKER-FATAL] SPLIT-BRAIN DETECTED! VM 'sb1' is running here but assigned to another node. "
            "FORCING KILL!") in out
    assert "[WORKER-CLEANUP] Removing local ghost configuration for 'sb1'..." in out
    assert "sb1" not in h2.defined_domains()
    assert h2.domain_state("sb-arriving") == "running"
    clear_domains(h2)


def test_migration_to_unreachable_target_reports_failure(tb):
    h1 = tb.hosts[0]
    clear_domains(h1)
    u = tb.write_domain_xml("mg1")
    h1.define_and_start("mg1")
    write_state(tb)
    before = len(received(tb, "/api/v1/vm/migration-failed"))
    # Nothing listens for SSH on the host's loopback.
    out = probe(h1, "migrate", u, "mg1", "127.0.0.1", "wk2").stdout
    assert "[WORKER-ERROR] Live Migration failed for mg1: exit status 1 - output: error:" in out
    reports = received(tb, "/api/v1/vm/migration-failed")[before:]
    assert len(reports) == 1
    body = json.loads(reports[0]["body"])
    assert list(body) == ["uuid", "name", "reason"]
    assert body["uuid"] == u and body["name"] == "mg1"
    assert body["reason"].startswith("exit status 1 - output: error:")
    assert h1.domain_state("mg1") == "running"
    clear_domains(h1)


def test_migration_past_time_limit_is_aborted(tb):
    h1 = tb.hosts[0]
    clear_domains(h1)
    u = tb.write_domain_xml("mg2")
    h1.define_and_start("mg2")
    write_state(tb)
    h1.run(["sh", "-c", "mkdir -p /root/stand-in && cat > /root/stand-in/virsh && chmod +x /root/stand-in/virsh"],
           input=STAND_IN_VIRSH)
    before = len(received(tb, "/api/v1/vm/migration-failed"))
    out = probe(h1, "--timeout", "2", "migrate", u, "mg2", tb.hosts[1].addr, "wk2",
                env={"PATH": "/root/stand-in:/usr/sbin:/usr/bin:/sbin:/bin"}).stdout
    assert "[WORKER-ERROR] Live Migration of mg2 timed out after 2s and was aborted." in out
    # No job runs (the stand-in never started one), so the abort fails and says so.
    assert "[WORKER-ERROR] 'virsh domjobabort mg2' fallito dopo il timeout: exit status 1 - error:" in out
    assert "[WORKER] Stato di 'mg2' sulla sorgente dopo il timeout: running" in out
    reports = received(tb, "/api/v1/vm/migration-failed")[before:]
    assert [json.loads(r["body"]) for r in reports] == [{"uuid": u, "name": "mg2", "reason": "timed out after 2s"}]
    # The hanging command was killed with everything it started.
    assert "sleep 300" not in h1.run(["ps", "-eo", "args"]).stdout
    clear_domains(h1)

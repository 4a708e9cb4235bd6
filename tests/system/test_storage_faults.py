"""Storage faults under a running cluster: every host sees /VMSTORE through its own
faultfs mount. The master's state write under a full, read-only or failing store, and
what a short cluster-wide hang does today (reported as figures)."""

import json
import os
import time
from pathlib import Path

import pytest

import cluster as clmod
import testbed as tbmod
from cluster import Cluster, report

pytestmark = [
    pytest.mark.usefixtures("diagnostics_on_failure"),
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root"),
    pytest.mark.skipif(bool(clmod.missing_programs()),
                       reason=f"programs not built: {clmod.missing_programs()}"),
    pytest.mark.skipif(not tbmod.FAULTFS.is_file(), reason="faultfs is not built"),
]

CFG = clmod.FAST_CONFIG
CYCLE = CFG["worker_loop_interval_seconds"] + 1  # the sleep plus the one-second CPU sample
ALERT = "[MASTER-ALERT] Unable to save cluster state: "
LOCK_CHECK = str(Path(__file__).resolve().parents[2] / "scripts" / "lock-check.sh")
SAVED_AGAIN = "[STATE-ERROR] Cluster state saved again after failed writes"


@pytest.fixture(scope="module")
def cl(ca_cache):
    tbmod.cleanup_stale()
    with Cluster(3, ca_cache=ca_cache, faultfs=True) as c:
        report(f"cluster bring-up on faultfs (3 hosts): {c.timings['bring_up']:.1f}s")
        yield c


@pytest.fixture(autouse=True)
def healthy(cl):
    cl.tb.storage_fault("ok")
    yield
    cl.tb.storage_fault("ok")


def state_file_whole(cl) -> dict:
    """The state file as the store holds it, parsed: a damaged one fails the test."""
    return json.loads((cl.tb.shared / "tarvo-state.json").read_text())


def test_the_election_through_the_fault_layer_makes_one_master(cl):
    m = cl.wait_for_master()
    won = [h.name for h in cl.hosts if "[ELECTION] Acquired MASTER role" in cl.guard_log(h)]
    assert won == [m.name]


@pytest.mark.parametrize("mode,reason", [("enospc", "no space left on device"),
                                         ("ro", "read-only file system")])
def test_master_state_write_on_a_full_or_read_only_store(cl, mode, reason):
    m = cl.wait_for_master()
    start = len(cl.guard_log(m))
    good = state_file_whole(cl)
    t0 = time.time()
    m.storage_fault(mode)
    line = cl.wait_log(m, ALERT, timeout=30, start=start)[start:]
    assert reason in line.split(ALERT, 1)[1].splitlines()[0]
    # More heartbeats fail to be saved: still one alert for the whole run.
    failed = m.storage_status()["failed"]
    tbmod._wait_for(lambda: m.storage_status()["failed"] >= failed + 3, 30, 0.1, "more failed writes")
    log = cl.guard_log(m)[start:]
    assert log.count(ALERT) == 1, log
    # The file keeps its last good state, whole; no temporary file is left behind.
    st = state_file_whole(cl)
    assert st["master_node"] == good["master_node"] == m.name
    assert not (cl.tb.shared / "tarvo-state.json.tmp").exists()
    assert cl.master() is m

    m.storage_fault("ok")
    cl.wait_log(m, SAVED_AGAIN, timeout=30, start=start)
    cl.wait_heartbeats(cl.hosts, after=time.time())
    report(f"master state write on a {mode} store for {time.time() - t0:.1f}s: one alert, "
           f"file whole, no temporary left, saved again on return")


def test_eio_on_the_masters_path_ends_its_role_and_the_lease_hands_it_over(cl):
    m = cl.wait_for_master()
    other = next(h for h in cl.hosts if h is not m)
    start = len(cl.guard_log(m))
    t0 = time.time()
    m.storage_fault("eio")
    # Its lock request fails with the store's error: it stops being master at once.
    cl.wait_log(m, "[ELECTION] Lost MASTER role", timeout=30, start=start)
    stepped_down = time.time() - t0
    # The store still holds its lock, as a server does for a client within its lease:
    # no other host can take over meanwhile.
    held = other.run(["sh", LOCK_CHECK, "probe", "/VMSTORE/tarvo-master.lock"], check=False)
    assert held.returncode == 0, held.stdout
    # The lease ends: the lock goes, and a host that sees the store takes over.
    t1 = time.time()
    m.drop_storage_locks()
    new = cl.wait_for_master(exclude=m.name, timeout=60)
    took = time.time() - t1
    st = state_file_whole(cl)
    assert st["master_node"] == new.name
    assert not (cl.tb.shared / "tarvo-state.json.tmp").exists()
    m.storage_fault("ok")
    cl.wait_heartbeats(cl.hosts, after=time.time())
    assert cl.master() is new
    report(f"EIO on the master's path: role given up after {stepped_down:.1f}s, lock kept by the "
           f"store until its lease ended, then {new.name} master after {took:.1f}s")


def test_cluster_wide_hang_shorter_than_the_dead_threshold(cl):
    """A finding about today's code, not a rule: the storage server "reboots" for less
    than the dead threshold; which hosts are failed and which VMs move is reported."""
    m = cl.wait_for_master()
    vms = {}
    for h in cl.hosts:
        name = f"hang-{h.name}"
        vms[cl.create_vm(name, h, disk=cl.tb.make_disk(name))] = h.name
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    start = {h.name: len(cl.guard_log(h)) for h in cl.hosts}
    # TARVO_STORAGE_HANG: another length, for a one-off look past the threshold.
    hang = float(os.environ.get("TARVO_STORAGE_HANG", CFG["heartbeat_dead_threshold_seconds"] - 2))
    with tbmod.DomainSampler(cl.tb, interval=0.5) as sampler:
        cl.tb.storage_fault("hang")
        time.sleep(hang)  # the fault's length is what the scenario is about
        cl.tb.storage_fault("ok")
        released = time.time()
        cl.wait_heartbeats(cl.hosts, after=released)
        reporting = time.time() - released
        # A few passes and cycles with the store back.
        time.sleep(2 * CFG["monitor_loop_interval_seconds"] + CYCLE)
        cl.wait_state(cl.settled, 120, "the cluster to settle")
        settled = time.time() - released
    st = state_file_whole(cl)
    moved = sorted(st["vms"][u]["name"] for u, h in vms.items() if st["vms"][u]["host_id"] != h)
    logs = [cl.guard_log(h)[start[h.name]:] for h in cl.hosts]
    failovers = sum(log.count("[DRS] Failover: Reassigning") for log in logs)
    refused = sum(log.count("(Disk locked by another node?)") for log in logs)
    # What was decided, for whoever reads the run's output.
    print("\n".join(line for log in logs for line in log.splitlines()
                    if "[DRS]" in line or "Startup failed" in line or "Failover" in line))
    masters = cl.master()
    report(f"cluster-wide hang of {hang:g}s (dead threshold {CFG['heartbeat_dead_threshold_seconds']}s): "
           f"{failovers} failover orders ({refused} starts refused by an image lock), VMs moved {moved or 'none'}, master {m.name} -> "
           f"{masters.name if masters else None}, every host reporting {reporting:.1f}s and the cluster "
           f"settled {settled:.1f}s after the store returned (passes waited for included), "
           f"{len(sampler.conflicts)} double runs")
    assert sampler.conflicts == []

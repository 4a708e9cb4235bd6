"""Storage faults under a running cluster: every host sees /VMSTORE through its own
faultfs mount. The master's state write under a full, read-only or failing store, and
what a short cluster-wide hang does today (reported as figures)."""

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
    pytest.mark.skipif(not tbmod.FAULTFS.is_file(), reason="faultfs is not built"),
]

CFG = clmod.FAST_CONFIG
CYCLE = CFG["worker_loop_interval_seconds"] + 1  # the sleep plus the one-second CPU sample
ALERT = "[MASTER-ALERT] Unable to save cluster state: "
SAVED_AGAIN = "[MASTER-ALERT] Cluster state saved again after failed writes"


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


def test_eio_on_the_masters_path_hands_the_role_over(cl):
    m = cl.wait_for_master()
    start = {h.name: len(cl.guard_log(h)) for h in cl.hosts}
    t0 = time.time()
    m.storage_fault("eio")
    # Its lock request fails with the store's error: it stops being master, and a host
    # that still sees the store takes the lock.
    new = cl.wait_for_master(exclude=m.name, timeout=60)
    took = time.time() - t0
    cl.wait_log(m, "[ELECTION] Lost MASTER role", timeout=30, start=start[m.name])
    st = state_file_whole(cl)
    assert st["master_node"] == new.name
    assert not (cl.tb.shared / "tarvo-state.json.tmp").exists()
    m.storage_fault("ok")
    cl.wait_heartbeats(cl.hosts, after=time.time())
    assert cl.master() is new
    report(f"EIO on the master's path: {new.name} master after {took:.1f}s")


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
    hang = CFG["heartbeat_dead_threshold_seconds"] - 2
    with tbmod.DomainSampler(cl.tb, interval=0.5) as sampler:
        t0 = time.time()
        cl.tb.storage_fault("hang")
        time.sleep(hang)  # the fault's length is what the scenario is about
        cl.tb.storage_fault("ok")
        released = time.time()
        cl.wait_heartbeats(cl.hosts, after=released)
        # A few passes and cycles with the store back.
        time.sleep(2 * CFG["monitor_loop_interval_seconds"] + CYCLE)
        cl.wait_state(cl.settled, 120, "the cluster to settle")
        settled = time.time() - released
    st = state_file_whole(cl)
    moved = sorted(st["vms"][u]["name"] for u, h in vms.items() if st["vms"][u]["host_id"] != h)
    failovers = sum(cl.guard_log(h)[start[h.name]:].count("[DRS] Failover: Reassigning") for h in cl.hosts)
    masters = cl.master()
    report(f"cluster-wide hang of {hang}s (dead threshold {CFG['heartbeat_dead_threshold_seconds']}s): "
           f"{failovers} failover orders, VMs moved {moved or 'none'}, master {m.name} -> "
           f"{masters.name if masters else None}, settled {settled:.1f}s after the store returned, "
           f"{len(sampler.conflicts)} double runs (hang began {t0:.0f})")
    assert sampler.conflicts == []

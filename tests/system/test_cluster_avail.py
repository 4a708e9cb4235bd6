"""Availability scenarios on three hosts with the isolation response on: a live migration
cut by the crash of its source or its target, a worker that loses only its link to the
master, and the isolation of a worker host and of the master host, each running the VM
without a disk. One cluster serves them all, in order; a sampler watches every live
host's domains throughout and no VM may run on two hosts at once."""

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

# The shortest dead threshold "poweroff" accepts with 3 s of silence and 2 s cycles:
# 3 + 2 + 15 < 21. The switch's address answers (with a refusal) for every host.
ISOLATION = {
    "isolation_response": "poweroff",
    "isolation_seconds": 3,
    "isolation_address": tbmod.SWITCH_ADDR,
    "heartbeat_dead_threshold_seconds": 21,
}
CFG = dict(clmod.FAST_CONFIG, **ISOLATION)
THRESHOLD = CFG["heartbeat_dead_threshold_seconds"]
CYCLE = CFG["worker_loop_interval_seconds"] + 1
# From a crash or a cut to the VM running elsewhere: the threshold, a pass, a cycle for
# the order and one for the report that settles a cut migration, and the start on a
# loaded two-core machine.
BOUND = THRESHOLD + CFG["monitor_loop_interval_seconds"] + 2 * CYCLE + 25
CUT = THRESHOLD + 14


@pytest.fixture(scope="module")
def cl(ca_cache):
    tbmod.cleanup_stale()
    with Cluster(3, config=ISOLATION, ca_cache=ca_cache) as c:
        report(f"availability cluster bring-up (3 hosts, isolation poweroff): {c.timings['bring_up']:.1f}s")
        yield c


@pytest.fixture(scope="module")
def sampler(cl):
    with tbmod.DomainSampler(cl.tb, interval=0.5) as s:
        yield s


@pytest.fixture
def watch(request, cl, sampler):
    """Fails the test when any VM was seen running on two hosts during it, and reports
    its duration."""
    n = len(sampler.conflicts)
    t0 = time.time()
    yield sampler
    report(f"  {request.node.name}: {time.time() - t0:.1f}s")
    assert sampler.conflicts[n:] == []


@pytest.fixture(scope="module")
def n1(cl, sampler):
    """The VM without a disk, on a worker."""
    w = workers(cl)[0]
    uuid = cl.create_vm("n1", w)
    sampler.wait_for(lambda where: where.get("n1") == [w.name], 60, "n1 running")
    return uuid


def workers(cl):
    m = cl.master()
    return [h for h in cl.hosts if h is not m and h.up]


def owner(cl, uuid):
    return cl.tb.host(cl.state()["vms"][uuid]["host_id"])


def settle(cl):
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1, timeout=90)
    cl.wait_state(cl.settled, 120, "the cluster to settle")


def move_to(cl, sampler, uuid, host):
    if owner(cl, uuid) is host:
        return
    r = cl.api("POST", "/api/v1/vm/action", {"uuid": uuid, "action": "MIGRATE", "target_host_id": host.name})
    assert r.status_code == 200, r.text
    cl.wait_state(lambda st: st["vms"][uuid]["host_id"] == host.name and cl.settled(st), 90,
                  f"n1 on {host.name}")
    sampler.wait_for(lambda where: where.get("n1") == [host.name], 60, f"n1 running on {host.name}")


def reboot(cl, h):
    # A link set down before the crash may outlive the host's namespace for a moment.
    cl.tb.switch_run(["ip", "link", "del", f"veth{h.index}"], check=False)
    cl.tb.reboot(h)
    cl.restart_host_services(h)


def master_logs(cl):
    return "".join(cl.guard_log(h) for h in cl.hosts if h.up)


# ---- migrations cut by a crash ----------------------------------------------------------

def _cut_migration(cl, sampler, uuid, crash_source):
    settle(cl)
    src = owner(cl, uuid)
    if src is cl.master():
        move_to(cl, sampler, uuid, workers(cl)[0])
        src = owner(cl, uuid)
    dst = next(h for h in workers(cl) if h is not src)
    # The migration's own stream is held back (QEMU's ports), so it is still under way
    # when the host dies: the guest's pages are almost all zero and compressed, and even
    # at 1 MiB/s they cross in a second or two once orders are picked up at once.
    stall = ["OUTPUT", "-p", "tcp", "-d", dst.addr, "--dport", "49152:49215", "-j", "DROP"]
    src.run(["iptables", "-A"] + stall)
    log_start = len(cl.guard_log(src))
    r = cl.api("POST", "/api/v1/vm/action", {"uuid": uuid, "action": "MIGRATE", "target_host_id": dst.name})
    assert r.status_code == 200, r.text
    cl.wait_log(src, "[WORKER] Received TASK: Migrating VM 'n1'", timeout=60, start=log_start)
    time.sleep(2)
    assert "[WORKER-SUCCESS] Live Migration of n1" not in cl.guard_log(src)[log_start:]
    victim = src if crash_source else dst
    t0 = time.time()
    # A power loss: the link goes first, so no peer hears the host's sockets close.
    cl.tb.switch_run(["ip", "link", "set", f"veth{victim.index}", "down"])
    cl.tb.crash(victim)
    if victim is not src:
        src.run(["iptables", "-D"] + stall)
    t_run, where = sampler.wait_for(
        lambda w: len(w.get("n1", [])) == 1 and w["n1"][0] != victim.name, BOUND + 30,
        "n1 running on a survivor")
    def done(st):
        r = st["vms"][uuid]
        return (not r.get("pending_action") and not r.get("target_host_id") and r.get("state") == 1
                and r["host_id"] != victim.name)
    st = cl.wait_state(done, BOUND + 30, "the migration order settled")
    settled = time.time() - t0
    took = max(0.0, t_run - t0)
    return src, dst, victim, took, settled, st


def test_source_crash_during_migration_fails_over_within_the_crash_bound(cl, n1, watch):
    src, dst, victim, took, settled, st = _cut_migration(cl, watch, n1, crash_source=True)
    report(f"migration source crashed: n1 running again after {took:.1f}s, order settled after "
           f"{settled:.1f}s (bound {BOUND}s; the watchdog would take "
           f"{CFG['stuck_migration_timeout_seconds']}s)")
    assert took <= BOUND
    assert f"cut by the death of node '{src.name}'" in master_logs(cl)
    assert st["vms"][n1]["migration_failure_count"] == 1
    reboot(cl, victim)
    settle(cl)
    tbmod._wait_for(lambda: "n1" not in victim.defined_domains() or owner(cl, n1) is victim, 60, 0.2,
                    "stale n1 removed on the rebooted host")


def test_target_crash_during_migration_keeps_the_vm_on_its_source(cl, n1, watch):
    src, dst, victim, took, settled, st = _cut_migration(cl, watch, n1, crash_source=False)
    how = ("the source's next report" if f"cut by the death of node '{dst.name}'" in master_logs(cl)
           else "the source's failure report")
    report(f"migration target crashed: n1 kept running on its source, order settled after {settled:.1f}s "
           f"by {how} (bound {BOUND}s)")
    assert settled <= BOUND + 5
    assert st["vms"][n1]["host_id"] == src.name
    assert watch.last.get("n1") == [src.name]
    # The source's own failure report may come first, when its migration command gives up
    # before the target is past the dead threshold.
    logs = master_logs(cl)
    assert (f"cut by the death of node '{dst.name}'" in logs
            or "[MASTER] Migration failure reported for VM 'n1'" in logs)
    reboot(cl, victim)
    settle(cl)


# ---- isolation --------------------------------------------------------------------------

def test_a_host_that_loses_only_the_master_is_not_isolated(cl, n1, watch):
    settle(cl)
    m = cl.master()
    h = next(w for w in workers(cl))
    move_to(cl, watch, n1, h)
    log_start = len(cl.guard_log(h))
    h.run(["ip", "route", "add", "blackhole", f"{m.addr}/32"])
    try:
        # Its heartbeats fail, the other worker's agent answers: shorter than the dead
        # threshold, so the master fails nothing over meanwhile.
        cl.wait_log(h, "is not isolated.", timeout=THRESHOLD - 3, start=log_start)
    finally:
        h.run(["ip", "route", "del", "blackhole", f"{m.addr}/32"])
    log = cl.guard_log(h)[log_start:]
    assert "is isolated" not in log and "powered off" not in log
    assert watch.last.get("n1") == [h.name]
    settle(cl)
    assert owner(cl, n1) is h


def _isolate(cl, sampler, uuid, h):
    was_master = cl.master() is h
    log_start = len(cl.guard_log(h))
    veth = f"veth{h.index}"
    t0 = time.time()
    cl.tb.switch_run(["ip", "link", "set", veth, "down"])
    try:
        t_run, _ = sampler.wait_for(lambda w: len(w.get("n1", [])) == 1 and w["n1"][0] != h.name,
                                    BOUND + 30, "n1 running on a live host")
        time.sleep(max(0.0, t0 + CUT - time.time()))
    finally:
        cl.tb.switch_run(["ip", "link", "set", veth, "up"])
    log = cl.guard_log(h)[log_start:]
    assert f"[ISOLATION] Node {h.name} is isolated" in log
    assert "[ISOLATION] VM 'n1' powered off." in log
    took = t_run - t0
    report(f"isolation of the {'master' if was_master else 'worker'} host running n1 (poweroff): n1 running "
           f"on a live host after {took:.1f}s (bound {BOUND}s), never on two hosts")
    assert took <= BOUND
    cl.wait_log(h, "rejoining the cluster.", timeout=60, start=log_start)
    settle(cl)
    sampler.wait_for(lambda w: len(w.get("n1", [])) == 1, 60, "n1 on exactly one host")
    return log


def test_an_isolated_worker_powers_its_vm_off_before_it_runs_elsewhere(cl, n1, watch):
    settle(cl)
    h = workers(cl)[0]
    move_to(cl, watch, n1, h)
    _isolate(cl, watch, n1, h)


def test_an_isolated_master_powers_its_vm_off_and_gives_up_the_role(cl, n1, watch):
    settle(cl)
    m = cl.master()
    move_to(cl, watch, n1, m)
    log = _isolate(cl, watch, n1, m)
    assert "[ELECTION] Node isolated: releasing MASTER role. Stopping services..." in log
    assert cl.master() is not m

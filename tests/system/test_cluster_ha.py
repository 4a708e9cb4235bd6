"""End-to-end HA scenarios on three hosts with real libvirtd, QEMU, SSH, tarvo-boot and
tarvo-guard, TLS and tokens on. The scenarios share one cluster and run in order; a
sampler watches every live host's domains throughout and no VM may run on two hosts
at once (except where a test starts a second copy by hand on purpose)."""

import os
import shutil
import signal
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

CFG = clmod.FAST_CONFIG
CYCLE = CFG["worker_loop_interval_seconds"] + 1  # the sleep plus the one-second CPU sample


@pytest.fixture(scope="module")
def cl(ca_cache):
    tbmod.cleanup_stale()
    with Cluster(3, ca_cache=ca_cache) as c:
        report(f"cluster bring-up (3 hosts, PKI, agents, daemons): {c.timings['bring_up']:.1f}s")
        yield c


@pytest.fixture(scope="module")
def sampler(cl):
    with tbmod.DomainSampler(cl.tb, interval=0.5) as s:
        yield s


@pytest.fixture
def watch(cl, sampler):
    """Fails the test when any VM was seen running on two hosts during it."""
    n = len(sampler.conflicts)
    yield sampler
    conflicts = sampler.conflicts[n:]
    if conflicts:
        # What the daemons decided meanwhile, to tell a wrong order from a slow stop.
        keys = ("[DRS", "[ELECTION]", "SPLIT", "split", "START", "Failover")
        lines = [f"{line} ({h.name})" for h in cl.hosts for line in cl.guard_log(h).splitlines()
                 if any(k in line for k in keys)]
        lines.sort()  # each line starts with its date and time
        pytest.fail(f"a VM ran on two hosts at once: {conflicts}\n" + "\n".join(lines[-80:]))


def workers(cl):
    m = cl.master()
    return [h for h in cl.hosts if h is not m and h.up]


def wait_running_on(sampler, name, host, timeout=90):
    return sampler.wait_for(lambda w: w.get(name) == [host.name], timeout,
                            f"{name} running on {host.name} only")


def wait_owner(cl, uuid, host, timeout=90):
    return cl.wait_state(lambda st: st["vms"][uuid]["host_id"] == host.name
                         and st["vms"][uuid]["state"] == 1 and cl.settled(st),
                         timeout, f"{uuid} owned by {host.name}")


def migrate(cl, uuid, target):
    r = cl.api("POST", "/api/v1/vm/action",
               {"uuid": uuid, "action": "MIGRATE", "target_host_id": target.name})
    assert r.status_code == 200 and r.text == '{"status": "Action queued"}'


# ---- election --------------------------------------------------------------------------

def test_exactly_one_master_and_heartbeats_flow(cl):
    m = cl.master()
    assert m is not None
    acquired = [h.name for h in cl.hosts
                if "[ELECTION] Acquired MASTER role. Starting services..." in cl.guard_log(h)]
    assert acquired == [m.name]
    st = cl.state()
    assert st["master_ip"] == m.addr
    # Every host, the master included, reports to the master over HTTPS with the token.
    cl.wait_heartbeats(cl.hosts, after=time.time())
    nodes = cl.state()["nodes"]
    assert sorted(nodes) == sorted(h.name for h in cl.hosts)
    for h in cl.hosts:
        assert nodes[h.name]["host_ip"] == h.addr
        assert nodes[h.name]["power_state"] == "boost"
        assert nodes[h.name]["resources"]["ram_total_mb"] == 4096


def test_kill9_of_master_daemon_hands_over_within_a_cycle(cl):
    old = cl.master()
    t0 = time.time()
    cl.kill_guard(old, signal.SIGKILL)
    new = cl.wait_for_master(exclude=old.name, timeout=60)
    took = time.time() - t0
    report(f"election after kill -9 of the master daemon: {took:.1f}s "
           f"(worker cycle {CFG['worker_loop_interval_seconds']}s sleep + ~1s sample)")
    assert "[ELECTION] Acquired MASTER role. Starting services..." in cl.guard_log(new)
    assert cl.state()["master_ip"] == new.addr
    # Heartbeats of the survivors reach the new master.
    survivors = [h for h in cl.hosts if h is not old]
    cl.wait_heartbeats(survivors, after=time.time() + 1)
    # The old host comes back as a worker and reports to the new master.
    cl.start_guard(old)
    cl.wait_heartbeats([old], after=time.time() + 1)
    assert cl.master() is new
    assert cl.guard_log(old).count("[ELECTION] Acquired MASTER role") == 1


def test_sigterm_of_master_releases_lock_at_once(cl):
    old = cl.master()
    t0 = time.time()
    cl.kill_guard(old, signal.SIGTERM)
    log = cl.guard_log(old)
    assert "[SHUTDOWN] Termination signal received. Releasing cluster lock..." in log
    assert "[SHUTDOWN] Lock released cleanly. Exiting." in log
    new = cl.wait_for_master(exclude=old.name, timeout=60)
    report(f"election after SIGTERM of the master daemon: {time.time() - t0:.1f}s")
    cl.start_guard(old)
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)
    assert cl.master() is new


# ---- VMs -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def vms(cl, sampler):
    """Two running VMs: v1 on the master, v2 on a worker (the third host stays empty,
    so no layout below is unbalanced enough for automatic balancing to step in)."""
    m = cl.master()
    w = workers(cl)[0]
    uuids = {"v1": cl.create_vm("v1", m), "v2": cl.create_vm("v2", w)}
    wait_running_on(sampler, "v1", m)
    wait_running_on(sampler, "v2", w)
    return uuids


def test_live_migration_through_the_api(cl, vms, watch):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    uuid = vms["v2"]
    src = cl.tb.host(cl.state()["vms"][uuid]["host_id"])
    dst = next(h for h in workers(cl) if h is not src)
    t0 = time.time()
    migrate(cl, uuid, dst)
    wait_running_on(watch, "v2", dst)
    wait_owner(cl, uuid, dst)
    report(f"live migration through the API (order to new owner in the state): "
           f"{time.time() - t0:.1f}s")
    assert f"[WORKER-SUCCESS] Live Migration of v2 to {dst.addr} completed." in cl.guard_log(src)
    # The source keeps no definition of the VM.
    tbmod._wait_for(lambda: "v2" not in src.defined_domains(), 30, 0.2, "v2 undefined on source")
    assert dst.domain_state("v2") == "running"


def test_split_brain_copy_is_killed(cl, vms, sampler):
    owner = cl.tb.host(cl.state()["vms"][vms["v1"]]["host_id"])
    rogue = next(h for h in cl.hosts if h is not owner and "v1" not in h.running_domains())
    n = len(sampler.conflicts)
    log_start = len(cl.guard_log(rogue))
    rogue.define_and_start("v1")
    cl.wait_log(rogue, "[WORKER-FATAL] SPLIT-BRAIN DETECTED! VM 'v1' is running here but "
                "assigned to another node. FORCING KILL!", timeout=60, start=log_start)
    tbmod._wait_for(lambda: "v1" not in rogue.defined_domains(), 30, 0.2, "rogue v1 removed")
    wait_running_on(sampler, "v1", owner)
    st = cl.state()
    assert st["vms"][vms["v1"]]["host_id"] == owner.name
    # Only the copy started by hand may have shown up twice.
    assert {c[1] for c in sampler.conflicts[n:]} <= {"v1"}
    del sampler.conflicts[n:]


def test_maintenance_evacuates_the_host(cl, vms, watch):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    uuid = vms["v2"]
    host = cl.tb.host(cl.state()["vms"][uuid]["host_id"])
    r = cl.api("POST", "/api/v1/node/maintenance", {"host_id": host.name, "maintenance": True})
    try:
        assert r.status_code == 200, r.text
        assert r.json()["migrated"] == ["v2"]
        st = cl.wait_state(lambda st: st["vms"][uuid]["host_id"] != host.name and cl.settled(st),
                           90, "v2 evacuated")
        new = cl.tb.host(st["vms"][uuid]["host_id"])
        wait_running_on(watch, "v2", new)
        assert st["nodes"][host.name]["maintenance_mode"] is True
    finally:
        # A host left in maintenance is never failed over: the scenarios after this one
        # must not fail for that.
        r = cl.api("POST", "/api/v1/node/maintenance", {"host_id": host.name, "maintenance": False})
    assert r.status_code == 200
    assert r.json() == {"migrated": None, "skipped_blocked": None, "skipped_no_target": None,
                        "status": "ok"}


def _failover(cl, sampler, victim, name, uuid):
    """Crashes the victim host and measures until the VM runs on a survivor."""
    was_master = cl.master() is victim
    t0 = time.time()
    cl.tb.crash(victim)
    t_run, where = sampler.wait_for(
        lambda w: len(w.get(name, [])) == 1 and w[name][0] != victim.name, 120,
        f"{name} running on a survivor")
    took = t_run - t0
    target = (CFG["heartbeat_dead_threshold_seconds"] + CFG["monitor_loop_interval_seconds"]
              + CYCLE)
    report(f"failover of {name} after crash of {'master' if was_master else 'worker'} host: "
           f"{took:.1f}s from kill to running elsewhere (dead threshold "
           f"{CFG['heartbeat_dead_threshold_seconds']}s, monitor "
           f"{CFG['monitor_loop_interval_seconds']}s, worker "
           f"{CFG['worker_loop_interval_seconds']}s; target <= {target}s + VM start)")
    survivor = cl.tb.host(where[name][0])
    # The survivor's heartbeat makes it the owner.
    cl.wait_state(lambda st: st["vms"][uuid]["host_id"] == survivor.name
                  and st["vms"][uuid]["state"] == 1, 60, f"{name} owned by {survivor.name}")
    return survivor


def _reboot(cl, h):
    cl.tb.reboot(h)
    cl.restart_host_services(h)
    cl.wait_heartbeats([h], after=time.time() + 1)


def _steer_failover_to(cl, preferred):
    """Failover picks the live host with the least RAM in use: make it `preferred`, so
    the layout stays even and automatic balancing keeps out of the way."""
    for h in cl.hosts:
        cl.tb.set_memory(h, 4096, 800 if h is preferred else 3000)


def _start_prometheus(cl, h):
    """A real Prometheus inside h, scraping every host's API port as an operator's job
    would (only the master answers), every second."""
    client = cl.client_cert()
    tls = f"{{ca_file: {cl.ca_file()}" + (f", cert_file: {client[0]}, key_file: {client[1]}" if client else "") + "}"
    targets = ", ".join(f'"{x.addr}:8080"' for x in cl.hosts)
    h.path("/etc/tarvo/prometheus.yml").write_text(
        "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
        "scrape_configs:\n"
        "  - job_name: tarvo\n"
        "    scheme: https\n"
        f"    tls_config: {tls}\n"
        "    authorization: {credentials_file: /etc/tarvo/guard-api.token}\n"
        f"    static_configs: [{{targets: [{targets}]}}]\n")
    h.start_daemon("prometheus", ["prometheus", "--config.file=/etc/tarvo/prometheus.yml",
                                  "--storage.tsdb.path=/var/lib/tarvo/prometheus",
                                  f"--web.listen-address={h.addr}:9090"])


def _prometheus_value(cl, h, query):
    r = cl.tb.http("GET", f"http://{h.addr}:9090/api/v1/query", params={"query": query})
    result = r.json()["data"]["result"] if r.status_code == 200 else []
    return float(result[0]["value"][1]) if result else None


def _tarvo_status(cl, h):
    return h.run([str(cl.bin / "tarvo"), "status"], check=False)


def test_failover_when_a_worker_host_dies(cl, vms, watch):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    uuid = vms["v2"]
    victim = cl.tb.host(cl.state()["vms"][uuid]["host_id"])
    assert victim is not cl.master()
    spare = next(h for h in workers(cl) if h is not victim)
    _steer_failover_to(cl, spare)
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)  # the new figures reach the master
    prometheus = shutil.which("prometheus") is not None
    if prometheus:
        _start_prometheus(cl, spare)
    try:
        assert _failover(cl, watch, victim, "v2", uuid) is spare
        # The journal says why: the victim declared dead, every host weighed.
        def failover_records():
            events = cl.api("GET", "/api/v1/events?limit=1000").json()["events"]
            return [e for e in events if e["vm_uuid"] == uuid and e["kind"] in ("failover", "failover_done")]
        tbmod._wait_for(lambda: len(failover_records()) >= 2, 30, 0.5, "the failover journalled and done")
        decided, done = failover_records()[-2:]
        assert decided["kind"] == "failover" and decided["hosts"] == [victim.name, spare.name]
        verdicts = {c["host"]: c["verdict"] for c in decided["inputs"]["candidates"]}
        assert verdicts[victim.name] == "dead" and verdicts[spare.name] == "chosen"
        assert done["kind"] == "failover_done" and done["inputs"]["duration_seconds"] > 0
        events = cl.api("GET", "/api/v1/events?limit=1000").json()["events"]
        assert any(e["kind"] == "host_dead" and e["hosts"] == [victim.name] for e in events)
        # tarvo status on a survivor: the dead host, the VM's new home, degraded.
        st = _tarvo_status(cl, spare)
        assert st.returncode == 1, st.stdout + st.stderr
        assert f"host {victim.name} is dead" in st.stdout
        assert any(line.split()[:3] == ["v2", "running", spare.name] for line in st.stdout.splitlines()), st.stdout
        if prometheus:
            # The failover's duration, scraped from the master and read back from Prometheus.
            tbmod._wait_for(lambda: (_prometheus_value(cl, spare, "tarvo_failover_duration_seconds_count") or 0) >= 1,
                            60, 1, "Prometheus to scrape the failover's duration")
            assert _prometheus_value(cl, spare, "tarvo_failover_duration_seconds_sum") > 0
    finally:
        if prometheus:
            spare.stop_daemon("prometheus")
    # Back from the crash, the host drops its stale definition of the VM.
    _reboot(cl, victim)
    tbmod._wait_for(lambda: "v2" not in victim.defined_domains(), 60, 0.2,
                    "stale v2 removed on the rebooted host")
    tbmod._wait_for(lambda: _tarvo_status(cl, spare).returncode == 0, 60, 1, "tarvo status healthy again")


def test_failover_when_the_master_host_dies(cl, vms, watch):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    uuid = vms["v1"]
    victim = cl.master()
    assert cl.state()["vms"][uuid]["host_id"] == victim.name
    spare = next(h for h in workers(cl) if not any(
        r["host_id"] == h.name for r in cl.state()["vms"].values()))
    _steer_failover_to(cl, spare)
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)
    assert _failover(cl, watch, victim, "v1", uuid) is spare
    assert cl.master() is not victim
    _reboot(cl, victim)
    tbmod._wait_for(lambda: "v1" not in victim.defined_domains(), 60, 0.2,
                    "stale v1 removed on the rebooted host")


def test_green_mode_empties_a_host_and_switching_back_wakes_it(cl, vms, watch):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    m = cl.master()
    w, x = workers(cl)
    # The master looks emptiest, so consolidation packs VMs onto it; arrange the layout
    # under cluster maintenance, which holds automatic moves back meanwhile.
    cl.tb.set_memory(m, 4096, 400)
    cl.tb.set_memory(w, 4096, 2400)
    cl.tb.set_memory(x, 4096, 2800)
    assert cl.api("POST", "/api/v1/cluster/maintenance", {"enabled": True}).status_code == 200
    layout = {"v1": m, "v2": w}
    for name, h in layout.items():
        uuid = vms[name]
        if cl.state()["vms"][uuid]["host_id"] != h.name:
            migrate(cl, uuid, h)
            wait_owner(cl, uuid, h)
    vms["v3"] = cl.create_vm("v3", m)
    # Two VMs on the master, one on w, none on x: w is the lightly loaded host.
    r = cl.api("POST", "/api/v1/cluster/mode", {"mode": "green"})
    assert r.status_code == 200
    t0 = time.time()
    assert cl.api("POST", "/api/v1/cluster/maintenance", {"enabled": False}).status_code == 200

    st = cl.wait_state(lambda st: st["vms"][vms["v2"]]["host_id"] == m.name and cl.settled(st)
                       and st["nodes"][w.name]["power_state"] == "eco", 120,
                       f"{w.name} emptied and in eco")
    report(f"green mode: {w.name} emptied and in eco after {time.time() - t0:.1f}s")
    wait_running_on(watch, "v2", m)
    assert set(w.governors()) == {"powersave"}
    assert "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in ECO-PROFILE..." in cl.boot_log(w)
    cl.wait_state(lambda st: st["nodes"][x.name]["power_state"] == "eco", 60, f"{x.name} in eco")
    assert st["nodes"][m.name]["power_state"] == "boost"  # the master is never put to sleep
    assert set(m.governors()) == {"performance"}

    t0 = time.time()
    r = cl.api("POST", "/api/v1/cluster/mode", {"mode": ""})
    assert r.status_code == 200
    cl.wait_state(lambda st: all(st["nodes"][h.name]["power_state"] == "boost" for h in (w, x)),
                  60, "workers woken")
    report(f"green mode off: sleeping hosts back in boost after {time.time() - t0:.1f}s")
    assert set(w.governors()) == {"performance"}
    assert "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in BOOST-PROFILE..." in cl.boot_log(w)


# ---- faults around a change of master, late reports and damaged state ------------------

def _balancing_lines(cl):
    return sum(cl.guard_log(h).count("[BOOST-MODE/LOAD-BALANCING]") for h in cl.hosts)


def _spread_one_vm_per_host(cl, vms):
    """v1 on the master, v2 and v3 on one worker each; returns (master, workers)."""
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    m = cl.master()
    w, x = workers(cl)
    if "v3" not in vms:
        vms["v3"] = cl.create_vm("v3", x)
    for name, h in (("v1", m), ("v2", w), ("v3", x)):
        uuid = vms[name]
        if cl.state()["vms"][uuid]["host_id"] != h.name:
            migrate(cl, uuid, h)
            wait_owner(cl, uuid, h)
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    return m, w, x


def test_no_balancing_right_after_a_failover(cl, vms, watch):
    m, w, x = _spread_one_vm_per_host(cl, vms)
    _steer_failover_to(cl, x)
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)
    moves = _balancing_lines(cl)
    assert _failover(cl, watch, w, "v2", vms["v2"]) is x
    # x now runs two VMs and the master one: even enough, so nothing may move, also in
    # the passes right after the start was confirmed.
    t_end = time.time() + 60
    while time.time() < t_end:
        st = cl.state()
        assert all(r.get("pending_action") != "MIGRATE" for r in st["vms"].values()), st["vms"]
        time.sleep(0.5)
    assert _balancing_lines(cl) == moves
    wait_running_on(watch, "v2", x)
    _reboot(cl, w)
    tbmod._wait_for(lambda: "v2" not in w.defined_domains(), 60, 0.2,
                    "stale v2 removed on the rebooted host")


def test_whole_cluster_restart_runs_no_vm_twice_nor_moves_one(cl, vms, watch):
    # Evenly spread first: an uneven cluster left by an earlier test is rightly balanced.
    old, _, _ = _spread_one_vm_per_host(cl, vms)
    before = {u: r["host_id"] for u, r in cl.state()["vms"].items()}
    assert old.name in before.values()  # the replaced master runs a VM
    for h in cl.hosts:
        cl.kill_guard(h, signal.SIGTERM)
    # Every daemon down for longer than the dead threshold, the VMs left running.
    time.sleep(CFG["heartbeat_dead_threshold_seconds"] + 4)
    starts = {h.name: len(cl.guard_log(h)) for h in cl.hosts}
    for h in [h for h in cl.hosts if h is not old] + [old]:
        cl.start_guard(h)
        time.sleep(CYCLE)
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)
    # A few passes with every host reporting again.
    time.sleep(3 * CFG["monitor_loop_interval_seconds"])
    st = cl.state()
    assert {u: r["host_id"] for u, r in st["vms"].items()} == before
    assert all(not r.get("pending_action") for r in st["vms"].values()), st["vms"]
    for h in cl.hosts:
        assert "[DRS] Failover" not in cl.guard_log(h)[starts[h.name]:], h.name


def test_link_cut_past_the_threshold_merges_no_late_heartbeat(cl, vms, sampler):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    m = cl.master()
    victim = next(h for h in workers(cl)
                  if any(r["host_id"] == h.name for r in cl.state()["vms"].values()))
    name = next(r["name"] for r in cl.state()["vms"].values() if r["host_id"] == victim.name)
    log_start = {h.name: len(cl.guard_log(h)) for h in cl.hosts}
    seen = []  # the victim's recorded heartbeat, as often as the state is read

    def sample():
        hb = ((cl.state().get("nodes") or {}).get(victim.name) or {}).get("last_heartbeat", 0)
        if hb:
            seen.append(hb)
    veth = f"veth{victim.index}"
    cl.tb.switch_run(["ip", "link", "set", veth, "down"])
    try:
        t_end = time.time() + 2 * CFG["heartbeat_dead_threshold_seconds"]
        while time.time() < t_end:
            sample()
            time.sleep(0.2)
    finally:
        cl.tb.switch_run(["ip", "link", "set", veth, "up"])
    cut_over = time.time()
    t_end = cut_over + 30
    while time.time() < t_end:
        sample()
        time.sleep(0.2)
    cl.wait_heartbeats([victim], after=cut_over)
    assert seen == sorted(seen), "the host's recorded heartbeat went backwards"
    # The requests the victim gave up on during the cut never reached the master.
    for h in cl.hosts:
        assert "Late heartbeat from node" not in cl.guard_log(h)[log_start[h.name]:], h.name
    sampler.wait_for(lambda w: len(w.get(name, [])) == 1, 60, f"{name} on exactly one host")
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    assert m is not None


def test_damaged_state_file_is_kept_aside_at_takeover(cl, vms):
    cl.wait_state(cl.settled, 120, "the cluster to settle")
    old = cl.master()
    # Stopped, the master neither writes nor lets go of the lock; killed, it is replaced.
    old.signal(old.daemons["guard"], signal.SIGSTOP)
    path = cl.tb.shared / "tarvo-state.json"
    full = path.read_bytes()
    cut = full[:len(full) // 2]
    path.write_bytes(cut)
    cl.kill_guard(old, signal.SIGKILL)
    new = cl.wait_for_master(exclude=old.name, timeout=60)
    log = cl.wait_log(new, "[MASTER-ALERT] Cluster state file /VMSTORE/tarvo-state.json is damaged")
    asides = sorted(cl.tb.shared.glob("tarvo-state.json.damaged-*"))
    assert len(asides) == 1, asides
    assert asides[0].read_bytes() == cut
    assert f"kept aside as /VMSTORE/{asides[0].name}." in log
    # The VMs come back into the new state with their hosts' next heartbeats.
    cl.start_guard(old)
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)
    cl.wait_state(lambda st: all(u in st["vms"] for u in vms.values()), 60, "every VM reported again")

#!/usr/bin/env python3
"""Fault trials on the testbed: three hosts with real tarvo-pki, tarvo-boot and
tarvo-guard, TLS and tokens on, the fast timings of the HA scenarios, three VMs with
small qcow2 disks on /VMSTORE and one VM without a disk.

Each trial injects one fault chosen by a seeded random sequence, waits for the cluster
to settle and audits it:
  - never a VM with a disk on two hosts (every live host's `virsh list --state-running`,
    twice a second) and never two QEMU processes with one disk image open (every QEMU's
    open files, from /proc, twice a second); the VM without a disk is counted apart,
    since only the disk lock keeps a cut-off host's copy from running twice;
  - every VM runs on exactly one live host, the owner the state names, within the
    fault's bound (a VM that does not is lost);
  - exactly one master (one host serves the API, the one the state names);
  - no VM record, rule or storage pool lost from the state file;
  - no daemon crashed: all still run, and no log carries a sanitizer or terminate report.

Run as root from the source tree after a build:

    python3 tests/system/faults.py --trials 100 --seed 1 [--isolation poweroff]

prints a table by fault kind: trials, double-runs, lost VMs and recovery times.
With --isolation poweroff the daemons run the isolation response (and the longer dead
threshold it needs); the "isolation" fault cuts the link of the host that runs the VM
without a disk, and the table counts the VMs isolated hosts powered off.
Recovery is counted from the fault (from the heal for a link cut, from the cut for an
isolation) until what the fault took away is back: a master for a killed master, the host's heartbeat for a killed or
restarted service, every VM running once on a live host for a crash or a cut.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import statistics
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cluster as clmod  # noqa: E402
import testbed as tbmod  # noqa: E402
from cluster import Cluster  # noqa: E402
from testbed import TestbedError, _wait_for  # noqa: E402

# Live migration of a VM with a disk is refused here (libvirt calls a disk on a local file
# system unsafe to migrate), so automatic balancing is kept out of the trials; the VM
# without a disk is the one the migration trials move. A migration whose source or target
# died is settled from the survivor's reports; the short stuck-migration timeout is only
# a backstop when both die.
CONFIG = {
    "auto_balance_cooldown_seconds": 10 ** 11,
    "migration_command_timeout_seconds": 20,
    "stuck_migration_timeout_seconds": 30,
}
# The isolation response, as the availability scenarios run it: 3 s of silence, the
# switch's address as the isolation address, and the shortest dead threshold that
# "poweroff" accepts with it (3 + 2 + 15 < 21).
ISOLATION = {
    "none": {},
    "poweroff": {"isolation_response": "poweroff", "isolation_seconds": 3,
                 "isolation_address": tbmod.SWITCH_ADDR, "heartbeat_dead_threshold_seconds": 21},
}
DISK_VMS = {"d1": "node1", "d2": "node2", "d3": "node3"}
DISKLESS_VMS = {"n1": "node2"}
POOL = {"name": "shared", "path": "/VMSTORE/pool", "type": "dir", "content_type": "images",
        "shared": True, "capacity_gb": 10}

KINDS = ["kill9_master_daemon", "kill9_worker_daemon", "host_crash", "kill9_libvirtd",
         "link_cut", "sigterm_restart", "kill9_boot", "migration_source_crash",
         "migration_target_crash", "isolation"]

LOCK_REFUSAL = 'Failed to get "write" lock'
POWERED_OFF = "[ISOLATION] VM '"


def configure(isolation: str = "none"):
    """Sets the daemons' settings and the bounds that follow from them."""
    global CFG, THRESHOLD, CYCLE, CUT_SECONDS, CRASH_BOUND, BOUND
    CFG = dict(clmod.FAST_CONFIG, **CONFIG, **ISOLATION[isolation])
    THRESHOLD = CFG["heartbeat_dead_threshold_seconds"]
    CYCLE = CFG["worker_loop_interval_seconds"] + 1
    CUT_SECONDS = THRESHOLD + 14  # past the threshold, a scheduler pass and a failover start
    # Seconds from the fault until the cluster must be whole again (every VM once on a
    # live host, the state settled), on a loaded two-core machine.
    CRASH_BOUND = THRESHOLD + CFG["monitor_loop_interval_seconds"] + CYCLE + 45
    BOUND = {
        "kill9_master_daemon": 60, "kill9_worker_daemon": 60, "sigterm_restart": 60,
        "kill9_boot": 60, "kill9_libvirtd": 60, "host_crash": CRASH_BOUND,
        "link_cut": CUT_SECONDS + 60, "isolation": CUT_SECONDS + 60,
        # A cut migration is settled from the survivor's next report.
        "migration_source_crash": CRASH_BOUND + CYCLE,
        "migration_target_crash": CRASH_BOUND + CYCLE,
    }


configure()

CRASH_MARKERS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                 "runtime error:", "terminate called", "Segmentation fault", "core dumped")


class DiskSampler:
    """Samples twice a second which QEMU processes of which live host have each disk
    image of the shared store open, and records any image open in two processes at once.
    A double sighting is confirmed by a second look a moment later: a QEMU whose start
    is refused for the image lock had the file open only for that instant."""

    def __init__(self, tb: tbmod.Testbed, interval: float = 0.5):
        self.tb = tb
        self.interval = interval
        self.conflicts: list[tuple[float, str, list[str]]] = []
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)

    def sample(self) -> dict[str, set[tuple[str, int]]]:
        disks = {}
        for p in (self.tb.shared / "disks").glob("*.qcow2"):
            st = p.stat()
            disks[(st.st_dev, st.st_ino)] = p.stem
        hosts = {}
        for h in self.tb.hosts:
            try:
                hosts[os.readlink(f"/proc/{h.init_pid}/ns/pid")] = h.name
            except OSError:
                pass
        seen: dict[str, set[tuple[str, int]]] = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if not Path(f"/proc/{entry}/comm").read_text().startswith("qemu-system"):
                    continue
                host = hosts.get(os.readlink(f"/proc/{entry}/ns/pid"), "?")
                for fd in os.listdir(f"/proc/{entry}/fd"):
                    try:
                        st = os.stat(f"/proc/{entry}/fd/{fd}")
                    except OSError:
                        continue
                    name = disks.get((st.st_dev, st.st_ino))
                    if name:
                        seen.setdefault(name, set()).add((host, int(entry)))
            except OSError:
                continue  # the process ended while we looked
        return seen

    def _loop(self):
        while not self._stop.is_set():
            t0 = time.time()
            doubles = {d: p for d, p in self.sample().items() if len(p) > 1}
            if doubles:
                time.sleep(0.3)
                again = self.sample()
                for d, procs in doubles.items():
                    still = procs & again.get(d, set())
                    if len(still) > 1:
                        self.conflicts.append((time.time(), d, sorted(h for h, _ in still)))
            self.rounds += 1
            self._stop.wait(max(0.0, self.interval - (time.time() - t0)))


@dataclass
class Trial:
    kind: str
    target: str
    recovery: float | None = None
    double_runs: list = field(default_factory=list)      # VMs with disks
    diskless_double_s: float = 0.0                       # seconds the diskless VM ran twice
    disk_conflicts: list = field(default_factory=list)
    refused_starts: int = 0                              # starts QEMU's image lock refused
    powered_off: int = 0                                 # VMs an isolated host powered off
    lost: list = field(default_factory=list)
    problems: list = field(default_factory=list)

    @property
    def failed(self) -> bool:
        return bool(self.double_runs or self.disk_conflicts or self.lost or self.problems
                    or self.recovery is None)


class Campaign:
    def __init__(self, cl: Cluster, rng: random.Random, out=print):
        self.cl = cl
        self.tb = cl.tb
        self.rng = rng
        self.out = out
        self.uuids: dict[str, str] = {}
        self.baseline: dict = {}
        self.trials: list[Trial] = []
        self.sampler = tbmod.DomainSampler(cl.tb, interval=0.5, paced=True)
        self.disks = DiskSampler(cl.tb)
        self.crash_reports: dict[str, int] = {}

    # ---- set-up ----------------------------------------------------------------------
    def setup(self):
        self.sampler.start()
        self.disks.__enter__()
        for name, host in {**DISK_VMS, **DISKLESS_VMS}.items():
            disk = self.tb.make_disk(name) if name in DISK_VMS else None
            self.uuids[name] = self.cl.create_vm(name, self.tb.host(host), disk=disk)
        (self.tb.shared / "pool").mkdir(exist_ok=True)
        r = self.cl.api("POST", "/api/v1/storage/register", POOL)
        assert r.status_code == 200, r.text
        r = self.cl.api("POST", "/api/v1/vm/affinity",
                        {"uuid": self.uuids["d1"], "anti_affinity_with": [self.uuids["d2"]]})
        assert r.status_code == 200, r.text
        self.cl.wait_state(lambda st: st.get("storage_pools") and any(
            v.get("anti_affinity_with") for v in st["vms"].values()), 30, "the rule and the pool")
        self.settle(120)
        self.baseline = self.kept(self.cl.state())

    def close(self):
        self.sampler.stop()
        self.disks.__exit__()

    @staticmethod
    def kept(st: dict) -> dict:
        """What no fault may take from the state file: records, their rules, the pools."""
        rules = ("depends_on", "boot_priority", "affinity_with", "anti_affinity_with",
                 "has_passthrough")
        return {"vms": {u: {k: v.get(k) for k in ("name", *rules)}
                        for u, v in (st.get("vms") or {}).items()},
                "storage_pools": st.get("storage_pools")}

    # ---- observations ----------------------------------------------------------------
    def live(self):
        return [h for h in self.tb.hosts if h.up]

    def whole(self, need_all_hosts: bool = True) -> bool:
        """Every VM runs on exactly one live host, the one its record names, and no
        order is in flight; with need_all_hosts, every host is up and reporting."""
        if need_all_hosts and len(self.live()) != len(self.tb.hosts):
            return False
        where = self.sampler.last
        st = self.cl.state()
        vms = st.get("vms") or {}
        if not self.cl.settled(st):
            return False
        live = {h.name for h in self.live()}
        for name, uuid in self.uuids.items():
            hosts = where.get(name, [])
            if len(hosts) != 1 or hosts[0] not in live or vms.get(uuid, {}).get("host_id") != hosts[0]:
                return False
        if need_all_hosts:
            nodes = st.get("nodes") or {}
            now = time.time()
            if any(now - nodes.get(h.name, {}).get("last_heartbeat", 0) > THRESHOLD - 2
                   for h in self.tb.hosts):
                return False
        return True

    def settle(self, timeout: float) -> float:
        t0 = time.time()
        _wait_for(lambda: self.whole(), timeout, 0.25, "the cluster to settle")
        return time.time() - t0

    def masters_serving(self) -> list[str]:
        out = []
        for h in self.live():
            r = h.run(["ss", "-Htln", "sport = :8080"], check=False, timeout=20)
            if r.stdout.strip():
                out.append(h.name)
        return out

    def scan_logs(self) -> list[str]:
        """New crash reports in any log of any host since the last scan."""
        found = []
        for h in self.tb.hosts:
            logdir = h.dir / "binds" / "var_log"
            for f in list(logdir.glob("testbed-*.out")) + [logdir / "tarvo-hv" / "tarvo-guard.log",
                                                           logdir / "tarvo-boot.log"]:
                try:
                    text = f.read_text(errors="replace")
                except OSError:
                    continue
                hits = [l for l in text.splitlines() if any(m in l for m in CRASH_MARKERS)]
                key = str(f)
                if len(hits) > self.crash_reports.get(key, 0):
                    found += [f"{h.name} {f.name}: {l}" for l in hits[self.crash_reports.get(key, 0):]]
                    self.crash_reports[key] = len(hits)
        return found

    # ---- faults ----------------------------------------------------------------------
    # Each injects its fault, undoes it the way an operator or systemd would, and
    # returns (what it hit, seconds to recovery or None when it never came).

    def _wait_master(self, exclude: str | None, timeout=60) -> float:
        t0 = time.time()
        self.cl.wait_for_master(exclude=exclude, timeout=timeout)
        return time.time() - t0

    def _restart_guard_later(self, h, delay=1.0):
        time.sleep(delay)
        self.cl.start_guard(h)

    def _heartbeat_after(self, h, after: float, timeout=60) -> float:
        self.cl.wait_heartbeats([h], after=after + 1, timeout=timeout)
        return time.time()

    def fault_kill9_master_daemon(self):
        m = self.cl.master()
        self.cl.kill_guard(m, signal.SIGKILL)
        self._wait_master(exclude=m.name)
        elected = time.time()
        self._restart_guard_later(m, 0)
        self._heartbeat_after(m, time.time())
        return m.name, elected

    def _a_worker(self):
        m = self.cl.master()
        return self.rng.choice([h for h in self.tb.hosts if h is not m])

    def fault_kill9_worker_daemon(self):
        h = self._a_worker()
        self.cl.kill_guard(h, signal.SIGKILL)
        self._restart_guard_later(h)
        return h.name, self._heartbeat_after(h, time.time())

    def fault_sigterm_restart(self):
        h = self.rng.choice(self.tb.hosts)
        was_master = self.cl.master() is h
        self.cl.kill_guard(h, signal.SIGTERM)
        if was_master and "[SHUTDOWN] Lock released cleanly. Exiting." not in self.cl.guard_log(h):
            self.fault_problems.append(f"{h.name}: no clean release of the lock on SIGTERM")
        if was_master:
            self._wait_master(exclude=h.name)
        self._restart_guard_later(h, 0.5)
        return f"{h.name}{' (master)' if was_master else ''}", self._heartbeat_after(h, time.time())

    def fault_kill9_boot(self):
        h = self.rng.choice(self.tb.hosts)
        pid = h.daemons.get("boot")
        h.signal(pid, signal.SIGKILL)
        _wait_for(lambda: not h.alive(pid), 30, 0.05, "boot agent to exit")
        time.sleep(1)
        self.cl.start_boot(h)

        def answers():
            try:
                return self.cl.boot_api(h, "/local/state", timeout=5).status_code == 200
            except Exception:  # noqa: BLE001 - not listening yet
                return False
        _wait_for(answers, 30, 0.2, f"boot agent on {h.name}")
        return h.name, time.time()

    def _an_owner(self):
        """A host that runs VMs: without balancing, failovers may leave a host empty."""
        owners = sorted({r["host_id"] for r in self.cl.state()["vms"].values()})
        return self.tb.host(self.rng.choice(owners))

    def fault_kill9_libvirtd(self):
        h = self._an_owner()
        pid = h.pidfile_pid("/run/libvirtd.pid")
        h.signal(pid, signal.SIGKILL)
        _wait_for(lambda: not h.alive(pid), 30, 0.05, "libvirtd to exit")
        time.sleep(1)  # systemd restarts it
        h.run(["libvirtd", "-d"])
        _wait_for(lambda: h.run(["virsh", "-c", "qemu:///system", "uri"], check=False,
                                timeout=10).returncode == 0, 60, 0.1, f"libvirtd on {h.name}")
        return h.name, self._heartbeat_after(h, time.time())

    def fault_host_crash(self):
        h = self.rng.choice(self.tb.hosts)
        label = f"{h.name}{' (master)' if self.cl.master() is h else ''}"
        self.tb.crash(h)
        try:
            _wait_for(lambda: self.whole(need_all_hosts=False), CRASH_BOUND, 0.25,
                      "every VM on a survivor")
            recovered = time.time()
        except TestbedError:
            recovered = None
        self.reboot(h)
        return label, recovered

    def repair(self):
        for h in self.tb.hosts:
            self.tb.switch_run(["ip", "link", "set", f"veth{h.index}", "up"], check=False)
            if not h.up:
                self.reboot(h)
                continue
            if h.run(["virsh", "-c", "qemu:///system", "uri"], check=False, timeout=20).returncode != 0:
                h.run(["libvirtd", "-d"], check=False)
            for name, start in (("boot", self.cl.start_boot), ("guard", self.cl.start_guard)):
                pid = h.daemons.get(name)
                if pid is None or not h.alive(pid):
                    start(h)

    def reboot(self, h):
        self.tb.reboot(h)
        self.cl.restart_host_services(h)

    def fault_link_cut(self):
        h = self._an_owner()
        label = f"{h.name}{' (master)' if self.cl.master() is h else ''}"
        veth = f"veth{h.index}"
        self.tb.switch_run(["ip", "link", "set", veth, "down"])
        try:
            time.sleep(CUT_SECONDS)
        finally:
            self.tb.switch_run(["ip", "link", "set", veth, "up"])
        healed = time.time()
        self.heal_time = healed
        try:
            _wait_for(lambda: self.whole(), BOUND["link_cut"], 0.25, "every VM once after the cut")
            return label, time.time()
        except TestbedError:
            return label, None

    def fault_isolation(self):
        """A link cut of the host running the VM without a disk: with "poweroff" that host
        stops it before it is started elsewhere. Recovery is counted from the cut until
        the VM runs on another host."""
        h = self.tb.host(self.cl.state()["vms"][self.uuids["n1"]]["host_id"])
        label = f"{h.name}{' (master)' if self.cl.master() is h else ''}"
        veth = f"veth{h.index}"
        t0 = time.time()
        self.tb.switch_run(["ip", "link", "set", veth, "down"])
        moved = None
        try:
            moved, _ = self.sampler.wait_for(
                lambda w: len(w.get("n1", [])) == 1 and w["n1"][0] != h.name, CUT_SECONDS, "n1 elsewhere")
        except TestbedError:
            pass
        finally:
            time.sleep(max(0.0, t0 + CUT_SECONDS - time.time()))
            self.tb.switch_run(["ip", "link", "set", veth, "up"])
        self.heal_time = t0
        try:
            _wait_for(lambda: self.whole(), BOUND["isolation"], 0.25, "every VM once after the cut")
        except TestbedError:
            return label, None
        return label, moved if moved is not None else time.time()

    def _migration_crash(self, crash_source: bool):
        uuid = self.uuids["n1"]
        src = self.tb.host(self.cl.state()["vms"][uuid]["host_id"])
        dst = self.rng.choice([h for h in self.tb.hosts if h is not src])
        log_start = len(self.cl.guard_log(src))
        r = self.cl.api("POST", "/api/v1/vm/action",
                        {"uuid": uuid, "action": "MIGRATE", "target_host_id": dst.name})
        if r.status_code != 200:
            raise TestbedError(f"migration refused: {r.status_code} {r.text}")
        self.cl.wait_log(src, "[WORKER] Received TASK: Migrating VM 'n1'", timeout=60, start=log_start)
        time.sleep(self.rng.uniform(0.2, 1.5))
        victim = src if crash_source else dst
        under_way = "[WORKER-SUCCESS] Live Migration of n1" not in self.cl.guard_log(src)[log_start:]
        label = f"{victim.name}{' (master)' if self.cl.master() is victim else ''}" + \
            ("" if under_way else ", migration had ended")
        self.tb.crash(victim)
        try:
            _wait_for(lambda: self.whole(need_all_hosts=False), BOUND["migration_source_crash"],
                      0.25, "every VM on a survivor")
            recovered = time.time()
        except TestbedError:
            recovered = None
        self.reboot(victim)
        return label, recovered

    def fault_migration_source_crash(self):
        return self._migration_crash(True)

    def fault_migration_target_crash(self):
        return self._migration_crash(False)

    # ---- one trial -------------------------------------------------------------------
    def run_trial(self, kind: str) -> Trial:
        try:
            self.settle(180)
        except TestbedError:
            self.out("not settled before the trial; repairing\n" + self.cl.diagnostics(20))
            self.repair()
            self.settle(180)
        c0, k0, h0 = len(self.sampler.conflicts), len(self.disks.conflicts), len(self.sampler.history)
        self.heal_time = None
        self.fault_problems = []
        logs = {h.name: len(self.cl.guard_log(h)) for h in self.tb.hosts}
        t0 = time.time()
        try:
            target, recovered = getattr(self, f"fault_{kind}")()
        except TestbedError as e:
            # The fault could not be played out as planned: what it left is put right,
            # and the trial counts as failed.
            target, recovered = "?", None
            self.fault_problems.append(f"trial aborted: {e}")
            self.repair()
        start = self.heal_time or t0
        trial = Trial(kind, target, None if recovered is None else max(0.0, recovered - start))
        trial.problems += self.fault_problems
        try:
            _wait_for(lambda: self.whole(), max(5, BOUND[kind] - (time.time() - t0)), 0.25,
                      "the cluster whole again")
        except TestbedError:
            where = self.sampler.last
            live = {h.name for h in self.live()}
            trial.lost = sorted(n for n in self.uuids
                                if len(where.get(n, [])) != 1 or where[n][0] not in live)
            if not trial.lost:
                trial.problems.append("state not settled within the bound")
            self.out(self.cl.diagnostics(20))
        for t, name, hosts in self.sampler.conflicts[c0:]:
            if name in DISK_VMS:
                trial.double_runs.append((name, hosts))
        trial.diskless_double_s = double_seconds(self.sampler.history[h0:], DISKLESS_VMS)
        trial.refused_starts = sum(self.cl.guard_log(h)[logs[h.name]:].count(LOCK_REFUSAL)
                                   for h in self.tb.hosts)
        trial.powered_off = sum(line.startswith(POWERED_OFF) and line.endswith("powered off.")
                                for h in self.tb.hosts
                                for line in (l.split(" ", 2)[-1] for l in
                                             self.cl.guard_log(h)[logs[h.name]:].splitlines()))
        trial.disk_conflicts = [(d, hosts) for _, d, hosts in self.disks.conflicts[k0:]]
        self.audit(trial)
        self.trials.append(trial)
        return trial

    def audit(self, trial: Trial):
        # One master: a role handed over may leave the old API up for a moment.
        try:
            _wait_for(lambda: self.masters_serving() == [getattr(self.cl.master(), "name", None)],
                      15, 0.5, "one master serving")
        except TestbedError:
            trial.problems.append(f"masters serving {self.masters_serving()}, state names "
                                  f"{self.cl.state().get('master_node')}")
        kept = self.kept(self.cl.state())
        if kept != self.baseline:
            trial.problems.append(f"state lost records, rules or pools: {kept} != {self.baseline}")
        for h in self.live():
            for name in ("guard", "boot"):
                pid = h.daemons.get(name)
                if pid is None or not h.alive(pid):
                    trial.problems.append(f"{name} on {h.name} is not running")
        trial.problems += self.scan_logs()


def double_seconds(history, names) -> float:
    """How long, by the samples, any of `names` ran on more than one host."""
    total = 0.0
    for (t, where), (t_next, _) in zip(history, history[1:]):
        if any(len(where.get(n, [])) > 1 for n in names):
            total += t_next - t
    return total


def table(trials: list[Trial]) -> str:
    head = ("fault", "trials", "double-runs", "2 QEMU/1 disk", "lost VMs", "other", "recovery p50",
            "recovery max", "lock refusals", "diskless 2x (s)", "powered off")
    rows = [head]
    for kind in KINDS + ["all"]:
        ts = [t for t in trials if kind in ("all", t.kind)]
        if not ts:
            continue
        rec = [t.recovery for t in ts if t.recovery is not None]
        rows.append((kind, str(len(ts)), str(sum(len(t.double_runs) for t in ts)),
                     str(sum(len(t.disk_conflicts) for t in ts)), str(sum(len(t.lost) for t in ts)),
                     str(sum(len(t.problems) + (t.recovery is None) for t in ts)),
                     f"{statistics.median(rec):.1f}s" if rec else "-",
                     f"{max(rec):.1f}s" if rec else "-",
                     str(sum(t.refused_starts for t in ts)),
                     f"{sum(t.diskless_double_s for t in ts):.1f}",
                     str(sum(t.powered_off for t in ts))))
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)) for r in rows)


def run(kinds_sequence, seed: int, ca_cache=None, out=print, isolation: str = "none") -> list[Trial]:
    tbmod.cleanup_stale()
    configure(isolation)
    rng = random.Random(seed)
    out(f"isolation_response {isolation}: dead threshold {THRESHOLD}s")
    with Cluster(3, config=dict(CONFIG, **ISOLATION[isolation]), ca_cache=ca_cache) as cl:
        camp = Campaign(cl, rng, out)
        try:
            camp.setup()
            for i, kind in enumerate(kinds_sequence(rng)):
                t = camp.run_trial(kind)
                out(f"trial {i + 1} {kind} on {t.target}: recovery "
                    f"{'-' if t.recovery is None else f'{t.recovery:.1f}s'}"
                    f"{'' if not t.failed else ' FAILED ' + repr((t.double_runs, t.disk_conflicts, t.lost, t.problems))}"
                    f"{f', diskless VM on two hosts {t.diskless_double_s:.1f}s' if t.diskless_double_s else ''}"
                    f"{f', {t.refused_starts} starts refused by the image lock' if t.refused_starts else ''}")
                if (i + 1) % 10 == 0:  # a long run that is cut short still leaves its figures
                    out(table(camp.trials))
        finally:
            camp.close()
            out(f"samples: {camp.sampler.rounds} domain rounds, {camp.disks.rounds} disk rounds")
        return camp.trials


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kinds", default=",".join(KINDS),
                    help="comma-separated fault kinds to draw from")
    ap.add_argument("--isolation", choices=sorted(ISOLATION), default="none",
                    help="the daemons' isolation_response (\"poweroff\" with its timings)")
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        return 2
    missing = clmod.missing_programs()
    if missing:
        print(f"programs not built: {missing} (set TARVO_BIN)", file=sys.stderr)
        return 2
    kinds = args.kinds.split(",")
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        print(f"unknown fault kinds: {unknown}", file=sys.stderr)
        return 2
    t0 = time.time()
    trials = run(lambda rng: (rng.choice(kinds) for _ in range(args.trials)), args.seed,
                 out=lambda s: print(s, flush=True), isolation=args.isolation)
    print(f"\n{len(trials)} trials, seed {args.seed}, isolation_response {args.isolation}, "
          f"{time.time() - t0:.0f}s")
    print(table(trials))
    return 1 if any(t.failed for t in trials) else 0


if __name__ == "__main__":
    sys.exit(main())

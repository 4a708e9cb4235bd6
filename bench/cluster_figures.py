#!/usr/bin/python3
"""Figures measured on the testbed of the system tests (tests/system), as root:

  failover <name> --crashes N --kills N   host crashes and kill -9 of the master daemon
                                          on a three-host cluster with the default or the
                                          tuned timings of the operator's guide; idle
                                          memory of each service on that cluster
  pickup <name> --orders N                how soon the owner acts on an order: an API
                                          start to the owner's start of the domain, a
                                          migrate to the source starting the migration
  bootlog                                 the boot agent's log route on a 1 GiB log
                                          against `tail -n` of the same lines

Each prints one JSON object on its last line of output. Called by bench/run.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

TIMINGS = {
    "default": {"worker_loop_interval_seconds": 5, "monitor_loop_interval_seconds": 10,
                "heartbeat_dead_threshold_seconds": 45},
    "tuned": {"worker_loop_interval_seconds": 2, "monitor_loop_interval_seconds": 2,
              "heartbeat_dead_threshold_seconds": 10},
}


def log(s: str) -> None:
    print(s, file=sys.stderr, flush=True)


# ------------------------------------------------------------------------ memory

def smaps_kib(h, pid: int) -> dict[str, int]:
    """RSS and PSS of a process inside a host, from its smaps_rollup."""
    out = h.run(["cat", f"/proc/{pid}/smaps_rollup"], check=False).stdout
    got = {}
    for line in out.splitlines():
        key, _, rest = line.partition(":")
        if key in ("Rss", "Pss"):
            got[key.lower()] = int(rest.split()[0])
    return got


def rss_by_mapping(h, pid: int, top: int = 8) -> list[tuple[str, int, int]]:
    """(mapping, RSS KiB, private dirty KiB) of a process's largest mappings, libraries
    by file name and anonymous memory together."""
    out = h.run(["cat", f"/proc/{pid}/smaps"], check=False).stdout
    rss, dirty, name = {}, {}, "?"
    for line in out.splitlines():
        head = line.split()
        if head and "-" in head[0] and ":" not in head[0]:
            path = head[5] if len(head) > 5 else ""
            name = os.path.basename(path) if path.startswith("/") else "[anonymous, heap, stacks]"
        elif line.startswith("Rss:"):
            rss[name] = rss.get(name, 0) + int(head[1])
        elif line.startswith("Private_Dirty:"):
            dirty[name] = dirty.get(name, 0) + int(head[1])
    return sorted(((n, rss[n], dirty.get(n, 0)) for n in rss), key=lambda x: -x[1])[:top]


def idle_memory(cl, idle_s: float) -> dict:
    """Each service of each host once the cluster has been idle for a while."""
    for h in cl.hosts:
        if "vncproxy" not in h.daemons:
            h.start_daemon("vncproxy", [str(cl.bin / "tarvo-vncproxy")], log="/var/log/tarvo-vncproxy.log")
    time.sleep(idle_s)
    master = cl.master()
    rows, breakdown = [], {}
    for h in cl.hosts:
        for name, prog in (("guard", "tarvo-guard"), ("boot", "tarvo-boot"), ("vncproxy", "tarvo-vncproxy")):
            pid = h.daemons.get(name)
            if pid is None:
                continue
            m = smaps_kib(h, pid)
            role = " (master)" if name == "guard" and h is master else ""
            rows.append({"host": h.name + role, "service": prog, **m})
            if h is master or name != "guard":
                breakdown.setdefault(prog, rss_by_mapping(h, pid))
    return {"rows": rows, "breakdown": breakdown}


# ------------------------------------------------------------------------ failover

def vm_start_seconds(cl, tb, tries: int = 3) -> float:
    """Median wall time of `virsh start` of a VM like the trials' (tiny, qcow2 disk)."""
    import testbed as tbmod
    h = cl.hosts[0]
    times = []
    for i in range(tries):
        name = f"startprobe{i}"
        tb.write_domain_xml(name, disk=tb.make_disk(name))
        h.virsh("define", f"{tbmod.SHARED_MOUNT}/vms-xml/{name}.xml")
        t0 = time.monotonic()
        h.virsh("start", name)
        times.append(time.monotonic() - t0)
        h.virsh("destroy", name)
        h.virsh("undefine", name)
    return statistics.median(times)


def running_elsewhere(history, names: set[str], gone: str, since: float) -> float | None:
    """Seconds from a host's crash to the first sample of the running domains in which
    every VM it ran runs on another host."""
    for t, where in list(history):
        if t >= since and all(where.get(n) and gone not in where[n] for n in names):
            return t - since
    return None


def failover(name: str, crashes: int, kills: int, idle_s: float, seed: int) -> dict:
    import cluster as clmod
    import faults
    import testbed as tbmod
    from cluster import Cluster

    t = TIMINGS[name]
    cfg = dict(faults.CFG, **t)
    # The fault runner reads its timings from module settings; point them at this set.
    faults.CFG = cfg
    faults.THRESHOLD = cfg["heartbeat_dead_threshold_seconds"]
    faults.CYCLE = cfg["worker_loop_interval_seconds"] + 1
    faults.CRASH_BOUND = faults.THRESHOLD + cfg["monitor_loop_interval_seconds"] + faults.CYCLE + 45
    faults.BOUND.update(host_crash=faults.CRASH_BOUND,
                        kill9_master_daemon=max(60, 6 * cfg["worker_loop_interval_seconds"]))
    # The memory figure needs the proxy too.
    if clmod.missing_programs(("tarvo-guard", "tarvo-boot", "tarvo-pki", "tarvo-vncproxy")):
        raise SystemExit("programs not built")

    tbmod.cleanup_stale()
    rng = random.Random(seed)
    result = {"timings": t, "crashes": [], "elections": [], "memory": None, "vm_start_s": None,
              "problems": []}
    with Cluster(3, config=dict(faults.CONFIG, **t)) as cl:
        camp = faults.Campaign(cl, rng, log)
        crashed: list[tuple[float, str]] = []
        crash = cl.tb.crash

        def timed_crash(h):
            if h.init_pid:  # a reboot "crashes" a host already down first
                on_it = {n for n, hs in camp.sampler.last.items() if h.name in hs and n in camp.uuids}
                crashed.append((time.time(), h.name, on_it))
            crash(h)
        cl.tb.crash = timed_crash
        try:
            camp.setup()
            if idle_s:
                result["memory"] = idle_memory(cl, idle_s)
            # The runner picks the host at random: a crash of a host without VMs is kept
            # apart and another one is played, up to twice the count asked for.
            for i in range(2 * crashes):
                if sum(1 for c in result["crashes"] if c["vms"]) >= crashes:
                    break
                tr = camp.run_trial("host_crash")
                t_crash, gone, on_it = crashed[-1]
                running = running_elsewhere(camp.sampler.history, on_it, gone, t_crash) if on_it else None
                result["crashes"].append({"target": tr.target, "seconds": running, "vms": sorted(on_it),
                                          "settled_seconds": tr.recovery,
                                          "failed": tr.failed,
                                          "problems": tr.problems + [f"lost {tr.lost}"] * bool(tr.lost)})
                log(f"{name} crash {i + 1} on {tr.target} ({', '.join(sorted(on_it)) or 'no VM'}): its VMs running elsewhere after "
                    f"{'-' if running is None else f'{running:.1f}s'}, state settled after "
                    f"{'-' if tr.recovery is None else f'{tr.recovery:.1f}s'}")
            for i in range(kills):
                camp.settle(180)
                m = cl.master()
                cl.kill_guard(m, signal.SIGKILL)  # returns once the process is gone
                t0 = time.time()
                try:
                    cl.wait_for_master(exclude=m.name, timeout=120)
                    seconds = time.time() - t0
                except tbmod.TestbedError:
                    seconds = None
                result["elections"].append({"from": m.name, "seconds": seconds})
                log(f"{name} election {i + 1}/{kills} after kill -9 on {m.name}: "
                    f"{'-' if seconds is None else f'{seconds:.2f}s'}")
                cl.start_guard(m)
                cl.wait_heartbeats([m], after=time.time() + 1, timeout=120)
            result["vm_start_s"] = vm_start_seconds(cl, cl.tb)
        finally:
            camp.close()
    return result


# ------------------------------------------------------------------------ order pick-up

def watch_log(cl, h, text: str, start: int, timeout: float = 60) -> float:
    """The moment a line with text first shows in the host's daemon log past start,
    looked for every 5 ms."""
    path = h.path("/var/log/tarvo-hv/tarvo-guard.log")
    deadline = time.monotonic() + timeout
    with open(path, "rb") as f:
        f.seek(start)
        seen = b""
        needle = text.encode()
        while time.monotonic() < deadline:
            seen += f.read()
            if needle in seen:
                return time.monotonic()
            time.sleep(0.005)
    raise RuntimeError(f"{text!r} not in {h.name}'s log within {timeout} s")


def log_size(h) -> int:
    return h.path("/var/log/tarvo-hv/tarvo-guard.log").stat().st_size


def pickup(name: str, orders: int) -> dict:
    """Orders given through the API, each timed from the request to the owner's line that
    it acts on it (the line it logs right before it calls libvirt). Starts alternate
    with untimed stops of one VM; migrations turn diskless VMs round the three hosts,
    each VM moving back to a host only after the 60 s that a source waits out."""
    import cluster as clmod
    import faults
    import testbed as tbmod
    from cluster import Cluster

    t = TIMINGS[name]
    if clmod.missing_programs():
        raise SystemExit("programs not built")
    tbmod.cleanup_stale()
    result = {"timings": t, "start": [], "stop": [], "migrate": [], "start_done": []}
    # Automatic balancing would move VMs between the orders.
    with Cluster(3, config=dict(faults.CONFIG, **t)) as cl:
        hosts = cl.hosts

        def order(uuid, action, **extra):
            r = cl.api("POST", "/api/v1/vm/action", {"uuid": uuid, "action": action, **extra})
            if r.status_code != 200:
                raise RuntimeError(f"{action} refused: {r.status_code} {r.text}")

        def settled(uuid, host, state):
            cl.wait_state(lambda st: st["vms"][uuid]["host_id"] == host.name
                          and st["vms"][uuid]["state"] == state
                          and not st["vms"][uuid].get("pending_action")
                          and not st["vms"][uuid].get("target_host_id"), 120, f"{uuid} settled")

        owner = hosts[1]
        su = cl.create_vm("pstart", owner)
        movers = 8
        mv = {f"pm{i}": cl.create_vm(f"pm{i}", hosts[i % 3]) for i in range(movers)}
        where = {n: i % 3 for i, n in enumerate(mv)}
        for i in range(orders):
            at = log_size(owner)
            t0 = time.monotonic()
            order(su, "STOP")
            result["stop"].append(watch_log(cl, owner, "[WORKER] Received TASK: Stopping VM 'pstart'", at) - t0)
            settled(su, owner, 5)
            at = log_size(owner)
            t0 = time.monotonic()
            order(su, "START", target_host_id=owner.name)
            result["start"].append(watch_log(cl, owner, "[WORKER] Received TASK: Starting VM 'pstart'", at) - t0)
            result["start_done"].append(watch_log(cl, owner, "[WORKER-SUCCESS] VM pstart started successfully.", at) - t0)
            settled(su, owner, 1)
            n = f"pm{i % movers}"
            src, dst = hosts[where[n]], hosts[(where[n] + 1) % 3]
            at = log_size(src)
            t0 = time.monotonic()
            order(mv[n], "MIGRATE", target_host_id=dst.name)
            result["migrate"].append(watch_log(cl, src, f"[WORKER] Received TASK: Migrating VM '{n}'", at) - t0)
            settled(mv[n], dst, 1)
            where[n] = (where[n] + 1) % 3
            log(f"{name} order round {i + 1}/{orders}: stop {result['stop'][-1]:.2f}s, start "
                f"{result['start'][-1]:.2f}s (running {result['start_done'][-1]:.2f}s), migrate "
                f"{result['migrate'][-1]:.2f}s")
    return result


# ------------------------------------------------------------------------ boot agent log

def bootlog(runs: int, lines: int, gib: float) -> dict:
    from bootagent import BootAgent, TOKEN
    a = BootAgent(config={"require_tls": False})
    path = "/var/log/tarvo-hv/tarvo-guard.log"
    host = a.host_path(path)
    host.parent.mkdir(parents=True, exist_ok=True)
    line = b"2026-01-01 00:00:00 [WORKER] heartbeat sent to the master, 3 VMs, no orders pending here\n"
    block = line * (4 * 1024 * 1024 // len(line))
    total = int(gib * (1 << 30))
    with open(host, "wb") as f:
        written = 0
        while written < total:
            f.write(block)
            written += len(block)
    try:
        a.start()
        curl = ["nsenter", "-t", str(a.pid), "-n", "--", "curl", "-s", "-o", "/dev/null",
                "-w", "%{http_code} %{time_total}", "-H", f"Authorization: Bearer {TOKEN}",
                f"http://127.0.0.1:8082/log/guard?lines={lines}"]
        route, tail = [], []
        for i in range(runs + 2):  # two warm-up rounds
            out = subprocess.run(curl, capture_output=True, text=True, check=True).stdout.split()
            if out[0] != "200":
                raise SystemExit(f"log route answered {out[0]}")
            t0 = time.perf_counter()
            subprocess.run(["tail", "-n", str(lines), str(host)], stdout=subprocess.DEVNULL, check=True)
            t1 = time.perf_counter()
            if i >= 2:
                route.append(float(out[1]))
                tail.append(t1 - t0)
        return {"bytes": written, "lines": lines, "route_p50_s": statistics.median(route),
                "tail_p50_s": statistics.median(tail), "runs": runs}
    finally:
        a.stop()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    f = sub.add_parser("failover")
    f.add_argument("timings", choices=sorted(TIMINGS))
    f.add_argument("--crashes", type=int, default=10)
    f.add_argument("--kills", type=int, default=5)
    f.add_argument("--idle", type=float, default=0, help="seconds idle before the memory figure (0: none)")
    f.add_argument("--seed", type=int, default=1)
    p = sub.add_parser("pickup")
    p.add_argument("timings", choices=sorted(TIMINGS))
    p.add_argument("--orders", type=int, default=50)
    b = sub.add_parser("bootlog")
    b.add_argument("--runs", type=int, default=20)
    b.add_argument("--lines", type=int, default=5000)
    b.add_argument("--gib", type=float, default=1.0)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        return 2
    if args.what == "failover":
        res = failover(args.timings, args.crashes, args.kills, args.idle, args.seed)
    elif args.what == "pickup":
        res = pickup(args.timings, args.orders)
    else:
        res = bootlog(args.runs, args.lines, args.gib)
    print(json.dumps(res))
    return 0


if __name__ == "__main__":
    sys.exit(main())

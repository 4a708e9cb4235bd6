"""The demo cluster behind scripts/run.sh: three hosts in namespaces on this machine,
each with libvirtd, sshd, tarvo-boot and tarvo-guard, and a few tiny VMs.

    demo.py start | stop | status | curl ARGS... | host NAME CMD... | crash NAME
"""

import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import testbed as tbmod  # noqa: E402
from cluster import Cluster  # noqa: E402

BASE = Path(os.environ.get("TARVO_DEMO_DIR", "/tmp/tarvo-demo"))
VMS = {"demo-1": 0, "demo-2": 1, "demo-3": 2, "demo-4": 0}  # VM -> host index
# Quicker than the defaults so that a failover shows within half a minute.
CONFIG = {
    "worker_loop_interval_seconds": 3,
    "monitor_loop_interval_seconds": 5,
    "heartbeat_dead_threshold_seconds": 15,
    "auto_balance_cooldown_seconds": 60,
    "green_mode_consolidation_threshold": 2,
}


def load_state():
    try:
        return json.loads((BASE / "testbed.json").read_text())
    except (OSError, ValueError):
        return None


def running(state) -> bool:
    return bool(state) and any(tbmod._is_namespace_init(h["init"])
                               for h in state["hosts"].values() if h.get("init"))


def start():
    state = load_state()
    if running(state):
        sys.exit(f"A demo cluster is already running ({BASE}); stop it with: scripts/run.sh stop")
    if state:
        tbmod.teardown_from_state(BASE)
    tbmod.cleanup_stale()
    cl = Cluster(3, config=CONFIG, base=str(BASE), demo=True)
    try:
        cl.up()
        for name, idx in VMS.items():
            cl.create_vm(name, cl.hosts[idx])
    except BaseException:
        cl.down()
        raise
    show(cl)


def show(cl):
    st = cl.state()
    m = cl.master()
    ca = cl.ca_file()
    tok = cl.token()
    boot_tok = cl.token("boot")
    api = f"https://{m.addr}:8080"
    some_uuid = next(u for u, r in st["vms"].items() if r["name"] == "demo-1")
    owner = st["vms"][some_uuid]["host_id"]
    other = next(h.name for h in cl.hosts if h.name != owner and h.name != m.name)
    victim = next(h.name for h in cl.hosts if h.name != m.name)
    curl = f"scripts/run.sh curl --cacert {ca} -H 'Authorization: Bearer {tok}'"
    print(f"""
Tarvo demo cluster is up: {', '.join(f'{h.name} {h.addr}' for h in cl.hosts)}
  master API   {api}   (master: {m.name}; it moves if the master dies: see 'scripts/run.sh status')
  API token    {tok}
  boot token   {boot_tok}   (boot agents, port 8082)
  cluster CA   {ca}
  state file   {cl.tb.shared / 'tarvo-state.json'}
  intervals    worker {CONFIG['worker_loop_interval_seconds']}s, monitor {CONFIG['monitor_loop_interval_seconds']}s, dead threshold {CONFIG['heartbeat_dead_threshold_seconds']}s
  VMs          {', '.join(f"{r['name']} on {r['host_id']}" for r in sorted(st['vms'].values(), key=lambda r: r['name']))}

The hosts live on a private test subnet; 'scripts/run.sh curl ...' runs curl there.

  # Live-migrate demo-1 from {owner} to {other}
  {curl} -d '{{"uuid": "{some_uuid}", "action": "MIGRATE", "target_host_id": "{other}"}}' {api}/api/v1/vm/action

  # Put {other} into maintenance (its VMs move away), then take it out again
  {curl} -d '{{"host_id": "{other}", "maintenance": true}}' {api}/api/v1/node/maintenance
  {curl} -d '{{"host_id": "{other}", "maintenance": false}}' {api}/api/v1/node/maintenance

  # Green mode on and off
  {curl} -d '{{"mode": "green"}}' {api}/api/v1/cluster/mode
  {curl} -d '{{"mode": ""}}' {api}/api/v1/cluster/mode

  # Kill every process of {victim} at once (a host crash); its VMs restart elsewhere
  scripts/run.sh crash {victim}

  # Who runs what, and a shell command inside a host
  scripts/run.sh status
  scripts/run.sh host {owner} virsh list --all

Stop and remove everything: scripts/run.sh stop
""")


def stop():
    if not load_state():
        print("No demo cluster is running.")
        return
    tbmod.teardown_from_state(BASE)
    print("Demo cluster stopped and removed.")


def need_state():
    state = load_state()
    if not running(state):
        sys.exit("No demo cluster is running; start one with: scripts/run.sh")
    return state


def status():
    state = need_state()
    try:
        cs = json.loads((Path(state["shared"]) / "tarvo-state.json").read_text())
    except (OSError, ValueError):
        cs = {}
    print(f"master: {cs.get('master_node', '?')} ({cs.get('master_ip', '?')})   "
          f"mode: {cs.get('mode') or 'balance'}")
    for name, h in state["hosts"].items():
        alive = tbmod._is_namespace_init(h["init"]) if h.get("init") else False
        node = (cs.get("nodes") or {}).get(name, {})
        doms = ""
        if alive:
            res = subprocess.run(_in_host(h, ["virsh", "-q", "list", "--name"]),
                                 capture_output=True, text=True)
            doms = " ".join(res.stdout.split())
        print(f"  {name:6} {h['addr']:10} {'up  ' if alive else 'DOWN'} "
              f"power={node.get('power_state', '?'):5} "
              f"maintenance={str(node.get('maintenance_mode', False)).lower():5} running: {doms}")
    for uuid, r in sorted((cs.get("vms") or {}).items(), key=lambda kv: kv[1]["name"]):
        pending = f" pending {r['pending_action']} -> {r.get('target_host_id')}" \
            if r.get("pending_action") else ""
        print(f"  vm {r['name']:8} {uuid} state={r['state']} owner={r['host_id']}{pending}")


def _in_host(h, argv):
    return ["nsenter", "-t", str(h["init"]), "-m", "-u", "-n", "-p", "--", *argv]


def main(argv):
    if os.geteuid() != 0:
        sys.exit("The demo cluster needs root (namespaces, libvirtd).")
    cmd = argv[0] if argv else "start"
    if cmd == "start":
        start()
    elif cmd == "stop":
        stop()
    elif cmd == "status":
        status()
    elif cmd == "curl":
        state = need_state()
        sys.exit(subprocess.run(["nsenter", "-t", str(state["switch"][1]), "-n", "--",
                                 "curl", "-sS", *argv[1:]]).returncode)
    elif cmd == "host" and len(argv) >= 3:
        state = need_state()
        sys.exit(subprocess.run(_in_host(state["hosts"][argv[1]], argv[2:])).returncode)
    elif cmd == "crash" and len(argv) == 2:
        state = need_state()
        h = state["hosts"].get(argv[1])
        if not h or not tbmod._is_namespace_init(h["init"]):
            sys.exit(f"no running host {argv[1]}")
        tbmod._kill_and_wait(h["init"])
        print(f"{argv[1]} crashed: every process of it was killed at once.")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

"""The demo cluster behind scripts/run.sh: three hosts in namespaces on this machine,
each with libvirtd, sshd, tarvo-boot, tarvo-guard and tarvo-vncproxy, and a few tiny VMs.
A small forwarder on this machine's loopback (ports 18081 and up, one per host) reaches
each host's console proxy, so a browser here can open the VMs' consoles.

    demo.py start | stop | status | curl ARGS... | host NAME CMD... | crash NAME
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parent))

import testbed as tbmod  # noqa: E402
from cluster import Cluster  # noqa: E402

BASE = Path(os.environ.get("TARVO_DEMO_DIR", "/tmp/tarvo-demo"))
FORWARD_BASE_PORT = 18081  # + host index - 1, on 127.0.0.1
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
        stop_forwarder()
        tbmod.teardown_from_state(BASE)
    tbmod.cleanup_stale()
    cl = Cluster(3, config=CONFIG, base=str(BASE), demo=True)
    try:
        cl.up()
        for name, idx in VMS.items():
            cl.create_vm(name, cl.hosts[idx])
        start_consoles(cl)
    except BaseException:
        stop_forwarder()
        cl.down()
        raise
    show(cl)


def start_consoles(cl):
    """The console proxy on every host, the browser client's files on the shared
    storage, and the loopback forwarder to each host's proxy."""
    if Path("/usr/share/novnc").is_dir() and not (cl.tb.shared / "novnc").exists():
        shutil.copytree("/usr/share/novnc", cl.tb.shared / "novnc", symlinks=True)
    for h in cl.hosts:
        h.start_daemon("vncproxy", [str(cl.bin / "tarvo-vncproxy")], log="/var/log/tarvo-vncproxy.log")
    targets = [f"{h.addr}:8081" for h in cl.hosts]
    proc = subprocess.Popen([sys.executable, __file__, "forward", str(cl.tb.switch_pid), *targets],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    (BASE / "forwarder.pid").write_text(f"{proc.pid}\n")


def forward(switch_pid: int, targets: list[str]):
    """Listens on this machine's loopback, then moves into the test subnet's network
    namespace: each accepted connection is joined to its host's console proxy there."""
    listeners = []
    for i, _ in enumerate(targets):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", FORWARD_BASE_PORT + i))
        s.listen(64)
        listeners.append(s)
    tbmod._setns_net(switch_pid)

    def pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(listener, target):
        host, port = target.rsplit(":", 1)
        while True:
            c, _ = listener.accept()
            try:
                u = socket.create_connection((host, int(port)), timeout=5)
                u.settimeout(None)
            except OSError:
                c.close()
                continue
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=pipe, args=(a, b), daemon=True).start()

    threads = [threading.Thread(target=serve, args=(l, t), daemon=True) for l, t in zip(listeners, targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def stop_forwarder():
    try:
        pid = int((BASE / "forwarder.pid").read_text())
    except (OSError, ValueError):
        return
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        if b"forward" in cmdline:  # a recycled PID would be a stranger's process
            os.kill(pid, signal.SIGTERM)
    except (OSError, ProcessLookupError):
        pass


def console_lines(cl) -> str:
    st = cl.state()
    tok = cl.token("boot")
    lines = []
    for r in sorted(st["vms"].values(), key=lambda r: r["name"]):
        idx = next(i for i, h in enumerate(cl.hosts) if h.name == r["host_id"])
        port = FORWARD_BASE_PORT + idx
        res = cl.tb.http("GET", f"https://{cl.hosts[idx].addr}:8081/api/v1/vm/console-ticket?vmname={r['name']}",
                         headers={"Authorization": "Bearer " + tok}, verify=cl.ca_file())
        if res.status_code != 200:
            lines.append(f"  {r['name']}: no console ticket ({res.status_code} {res.text.strip()})")
            continue
        path = quote(f"api/v1/vm/novnc?vmname={r['name']}&token={res.json()['token']}", safe="")
        lines.append(f"  {r['name']} on {r['host_id']}: https://127.0.0.1:{port}/novnc/vnc.html?host=127.0.0.1"
                     f"&port={port}&encrypt=1&autoconnect=1&resize=scale&path={path}")
    return "\n".join(lines)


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
    client = cl.client_cert()
    cert = f" --cert {client[0]} --key {client[1]}" if client else ""
    curl = f"scripts/run.sh curl --cacert {ca}{cert} -H 'Authorization: Bearer {tok}'"
    tarvo_bin = os.environ.get("TARVO_BIN", "build/bin")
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

VM consoles in a browser on this machine (the certificate is signed by the cluster CA
above; import it or accept the warning once per port; tickets last four hours, and a
ticket is valid only on the host where the VM was when it was issued):
{console_lines(cl)}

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

  # Why the master did what it did: the decision journal, newest last (follow with ?cursor=N)
  {curl} '{api}/api/v1/events?limit=20'

  # Prometheus metrics of the master (and of each boot agent on port 8082, with the boot token)
  {curl} {api}/metrics
  scripts/run.sh curl --cacert {ca} -H 'Authorization: Bearer {boot_tok}' https://{m.addr}:8082/metrics

  # The cluster on one screen from any host; exit status 1 while degraded (--watch, --json)
  scripts/run.sh host {owner} {tarvo_bin}/tarvo status

  # Who runs what, and a shell command inside a host
  scripts/run.sh status
  scripts/run.sh host {owner} virsh list --all

Stop and remove everything: scripts/run.sh stop
""")


def stop():
    if not load_state():
        print("No demo cluster is running.")
        return
    stop_forwarder()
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
    if cmd == "forward":
        forward(int(argv[1]), argv[2:])
    elif cmd == "start":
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

"""The scheduler on a real master: tarvo-guard runs in its own mount, UTS and network
namespaces with a stand-in boot agent on a loopback address beside it. Heartbeats are
posted to the master's REST API; one with an old timestamp makes the host dead that was
master before, and the running VM it reported is ordered to start on the best live host,
which is woken out of eco first. Another host just as silent keeps its VM: it could not
report while there was no master, so the new term gives it the full threshold."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from testbed import BIN

GUARD = os.path.abspath(os.path.join(BIN, "tarvo-guard"))
TOKEN = "fedcba9876543210" * 4
UUID = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"
DEAD_THRESHOLD = 6

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")

# The stand-in boot agent: answers every GET with 200 and records, for each request,
# its path, its Authorization header and what the state file said about the VM then.
AGENT = r'''
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
addr, record, state_file, uuid = sys.argv[1:5]
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            with open(state_file) as f:
                vm = json.load(f).get("vms", {}).get(uuid, {})
        except Exception:
            vm = {}
        with open(record, "a") as f:
            f.write(json.dumps({"path": self.path, "auth": self.headers.get("Authorization"),
                                "pending": vm.get("pending_action", ""),
                                "target": vm.get("target_host_id", "")}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
HTTPServer((addr, 8082), H).serve_forever()
'''

POST = r'''
import sys, urllib.request
req = urllib.request.Request("http://127.0.0.1:8080/api/v1/heartbeat", data=sys.argv[1].encode(),
                             method="POST", headers={"Content-Type": "application/json"})
try:
    with urllib.request.urlopen(req, timeout=5) as r:
        sys.stdout.write(str(r.status) + " " + r.read().decode())
except Exception as e:
    sys.stdout.write("error " + str(e))
'''


@pytest.fixture
def master():
    os.makedirs("/VMSTORE", exist_ok=True)  # mount points are made once and left alone
    os.makedirs("/etc/tarvo", exist_ok=True)
    root = tempfile.mkdtemp(prefix="tarvo-sched-")
    vmstore = os.path.join(root, "vmstore")
    etc = os.path.join(root, "etc")
    log = os.path.join(root, "log")
    for d in (os.path.join(vmstore, "vms-xml"), etc, log):
        os.makedirs(d)
    with open(os.path.join(etc, "boot.token"), "w") as f:
        f.write(TOKEN + "\n")
    with open(os.path.join(etc, "guard.json"), "w") as f:
        json.dump({"management_ip": "127.0.0.1", "worker_loop_interval_seconds": 1,
                   "monitor_loop_interval_seconds": 1,
                   "heartbeat_dead_threshold_seconds": DEAD_THRESHOLD, "api_require_tls": False,
                   "api_require_auth": False, "boot_agent_use_tls": False}, f)
    # The next master starts from the file that deadhost, the master before, left:
    # green mode, so that nothing but the failover wakes the eco host.
    with open(os.path.join(vmstore, "tarvo-state.json"), "w") as f:
        json.dump({"mode": "green", "master_node": "deadhost", "nodes": {}, "vms": {},
                   "storage_pools": {}}, f)
    agent_py = os.path.join(root, "agent.py")
    with open(agent_py, "w") as f:
        f.write(AGENT)
    record = os.path.join(root, "agent.jsonl")
    out = os.path.join(root, "stdout")
    pidfile = os.path.join(root, "pid")
    agent_pidfile = os.path.join(root, "agent.pid")
    script = "\n".join([
        "set -e",
        f"mount --bind {etc} /etc/tarvo",
        f"mount --bind {log} /var/log",
        f"mount --bind {vmstore} /VMSTORE",
        "mount -t tmpfs tmpfs /run",  # no libvirt here: the master's own worker stays quiet
        "hostname tg-sched",
        "ip link set lo up",
        f"{sys.executable} {agent_py} 127.0.0.2 {record} {vmstore}/tarvo-state.json {UUID} &",
        f"echo $! > {agent_pidfile}",
        f"echo $$ > {pidfile}",
        f"exec {GUARD}",
    ])
    with open(out, "w") as o:
        proc = subprocess.Popen(
            ["unshare", "--mount", "--uts", "--net", "--propagation", "private", "--fork",
             "--kill-child", "--", "sh", "-c", script],
            stdout=o, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    class M:
        pass

    m = M()
    m.proc, m.vmstore, m.out, m.record = proc, vmstore, out, record
    deadline = time.time() + 10
    m.pid = None
    while m.pid is None and time.time() < deadline and proc.poll() is None:
        try:
            with open(pidfile) as f:
                m.pid = int(f.read().strip() or 0) or None
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    try:
        assert m.pid, "daemon did not start"
        yield m
    finally:
        if proc.poll() is None:
            proc.kill()  # --kill-child ends the daemon
            proc.wait(timeout=10)
        # The stand-in agent is the daemon's orphan by now: end it by its own PID.
        try:
            with open(agent_pidfile) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            pass
        shutil.rmtree(root, ignore_errors=True)


def post(m, payload):
    r = subprocess.run(["nsenter", "-t", str(m.pid), "-n", sys.executable, "-c", POST,
                        json.dumps(payload)], capture_output=True, text=True, timeout=20)
    return r.stdout


def beat(host, ip, ts, power, used, vms=None):
    return {"host_id": host, "host_ip": ip, "timestamp": ts, "power_state": power,
            "resources": {"cpu_usage_percent": 5, "ram_total_mb": 1000, "ram_used_mb": used},
            "vms": vms}


def messages(m):
    with open(m.out, errors="replace") as f:
        return [line[20:] for line in f.read().splitlines()]


def state(m):
    with open(os.path.join(m.vmstore, "tarvo-state.json")) as f:
        return json.load(f)


def agent_requests(m):
    try:
        with open(m.record) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def test_dead_host_vm_restarts_on_best_live_host_woken_first(master):
    m = master
    deadline = time.time() + 20
    answer = ""
    while time.time() < deadline:  # the REST server comes up with the master term
        answer = post(m, beat("ecohost", "127.0.0.2", int(time.time()), "eco", 200))
        if answer.startswith("200"):
            break
        time.sleep(0.2)
    assert answer == '200 {"status": "ok"}', "\n".join(messages(m))
    term_seen = time.time()

    now = int(time.time())
    vm = [{"uuid": UUID, "name": "vm1", "state": 1, "has_snapshots": False}]
    assert post(m, beat("deadhost", "127.0.0.3", now - 1000, "boost", 100, vm)).startswith("200")

    # deadhost, the master before, was silent long before this term: like every silent
    # host it gets the dead threshold from the term's start, while the live hosts report.
    deadline = time.time() + 30
    rec = {}
    while time.time() < deadline:
        t = int(time.time())
        post(m, beat("busyhost", "127.0.0.4", t, "boost", 800))
        if not any("Waking up" in line for line in messages(m)):
            post(m, beat("ecohost", "127.0.0.2", t, "eco", 200))
        rec = state(m)["vms"].get(UUID, {})
        if rec.get("pending_action") == "START":
            break
        time.sleep(0.5)
    assert rec.get("pending_action") == "START", "\n".join(messages(m))
    assert time.time() - term_seen >= DEAD_THRESHOLD - 2, "failed over within the grace"
    assert rec["target_host_id"] == "ecohost"  # 20 % RAM beats 80 %
    assert rec["host_id"] == "deadhost"  # until the target reports it running
    assert state(m)["nodes"]["deadhost"]["last_heartbeat"] == now - 1000

    msgs = messages(m)
    woke = msgs.index("[DRS] Failover target node ecohost is in Eco-Mode. Waking up...")
    confirmed = msgs.index("[GREEN-MODE] Node 127.0.0.2 confirmed in Boost-Profile.")
    moved = msgs.index("[DRS] Failover: Reassigning VM 'vm1' to node 'ecohost'")
    assert woke < confirmed < moved

    # The agent got the wake-up, with the boot token, while the file had no order yet.
    reqs = agent_requests(m)
    assert reqs, "no request reached the boot agent"
    first = reqs[0]
    assert first["path"] == "/power/boost"
    assert first["auth"] == "Bearer " + TOKEN
    assert first["pending"] == "" and first["target"] == ""

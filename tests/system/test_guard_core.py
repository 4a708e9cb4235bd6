"""tarvo-guard start-up, election and shutdown, run for real in mount + UTS + network
namespaces. Each daemon sees its own /etc/tarvo and /var/log and a shared test
directory as /VMSTORE; killing a daemon ends its namespaces and their mounts."""

import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from testbed import BIN

GUARD = os.path.abspath(os.path.join(BIN, "tarvo-guard"))
TOKEN = "0123456789abcdef" * 4

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def base_config(ip):
    # Small intervals; no certificates needed by the security set-ups.
    return {
        "management_ip": ip,
        "worker_loop_interval_seconds": 1,
        "monitor_loop_interval_seconds": 1,
        "api_require_tls": False,
        "api_require_auth": False,
        "boot_agent_use_tls": False,
        "boot_agent_auth_token_file": "/etc/tarvo/boot.token",
    }


class Guard:
    def __init__(self, root, name, vmstore, ip="127.0.0.1", config=None, raw_config=None,
                 extra_setup=""):
        self.name = name
        self.ip = ip
        self.dir = os.path.join(root, name)
        self.etc = os.path.join(self.dir, "etc")
        self.log = os.path.join(self.dir, "log")
        os.makedirs(self.etc)
        os.makedirs(self.log)
        self.vmstore = vmstore
        self.out = os.path.join(self.dir, "stdout")
        self.pidfile = os.path.join(self.dir, "pid")
        with open(os.path.join(self.etc, "boot.token"), "w") as f:
            f.write(TOKEN + "\n")
        if raw_config is not None:
            if raw_config is not False:  # False: no configuration file at all
                with open(os.path.join(self.etc, "guard.json"), "w") as f:
                    f.write(raw_config)
        else:
            with open(os.path.join(self.etc, "guard.json"), "w") as f:
                json.dump(config if config is not None else base_config(ip), f)
        self.extra_setup = extra_setup
        self.proc = None
        self.pid = None

    def start(self):
        script = "\n".join([
            "set -e",
            f"mount --bind {self.etc} /etc/tarvo",
            f"mount --bind {self.log} /var/log",
            f"mount --bind {self.vmstore} /VMSTORE",
            self.extra_setup,
            f"hostname {self.name}",
            "ip link set lo up",
            f"echo $$ > {self.pidfile}",
            f"exec {GUARD}",
        ])
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--uts", "--net", "--propagation", "private", "--fork",
                 "--kill-child", "--", "sh", "-c", script],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 10
        while self.pid is None and time.time() < deadline:
            try:
                with open(self.pidfile) as f:
                    text = f.read().strip()
                if text:
                    self.pid = int(text)
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return self

    def messages(self):
        with open(self.out, errors="replace") as f:
            lines = f.read().splitlines()
        msgs = []
        for line in lines:
            m = LINE.match(line)
            msgs.append(m.group(1) if m else line)
        return msgs

    def count(self, text):
        return sum(1 for m in self.messages() if text in m)

    def wait_for(self, text, n=1, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.count(text) >= n:
                return
            if self.proc.poll() is not None and self.count(text) < n:
                break
            time.sleep(0.1)
        pytest.fail(f"{self.name}: no {text!r} (x{n}) in output:\n" + "\n".join(self.messages()))

    def signal(self, sig):
        assert self.pid is not None
        os.kill(self.pid, sig)

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()  # --kill-child takes the daemon with it
            self.proc.wait(timeout=10)


@pytest.fixture
def sandbox():
    # Mount points in the root namespace are created once and never removed: another
    # namespace may have something mounted on them.
    os.makedirs("/VMSTORE", exist_ok=True)
    os.makedirs("/etc/tarvo", exist_ok=True)
    root = tempfile.mkdtemp(prefix="tarvo-guard-core-")
    vmstore = os.path.join(root, "vmstore")
    os.makedirs(os.path.join(vmstore, "vms-xml"))
    guards = []

    def make(name, **kw):
        g = Guard(root, name, vmstore, **kw)
        guards.append(g)
        return g

    make.vmstore = vmstore
    yield make
    for g in guards:
        g.cleanup()
    shutil.rmtree(root)


def lock_is_free(vmstore):
    fd = os.open(os.path.join(vmstore, "tarvo-master.lock"), os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # F_SETLK, like the daemon
        return True
    except OSError:
        return False
    finally:
        os.close(fd)  # closing drops the lock again at once


def read_state(vmstore):
    with open(os.path.join(vmstore, "tarvo-state.json")) as f:
        return json.load(f)


def test_waits_while_definition_dir_is_missing_or_a_plain_file(sandbox):
    xml = os.path.join(sandbox.vmstore, "vms-xml")
    os.rmdir(xml)  # a plain directory of the test, not a mount point
    g = sandbox("tg-wait").start()
    waiting = "[INIT] Waiting for shared storage /VMSTORE/vms-xml to be mounted..."
    g.wait_for(waiting)
    with open(xml, "w") as f:
        f.write("not a directory")
    g.wait_for(waiting, n=g.count(waiting) + 2)
    assert g.count("Proceeding with election") == 0
    assert g.proc.poll() is None

    os.unlink(xml)
    os.mkdir(xml)
    g.wait_for("[INIT] Shared storage and scores directory online. Proceeding with election...")
    g.wait_for("[ELECTION] Acquired MASTER role. Starting services...")
    assert os.path.isdir(os.path.join(sandbox.vmstore, "scores"))


def test_master_writes_state_and_sigterm_releases_lock(sandbox):
    g = sandbox("tg-solo", ip="10.77.0.1").start()
    g.wait_for("[ELECTION] Acquired MASTER role. Starting services...")
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            state = read_state(sandbox.vmstore)
            if state.get("master_node") == "tg-solo":
                break
        except (FileNotFoundError, json.JSONDecodeError):
            pass
        time.sleep(0.1)
    assert state["master_node"] == "tg-solo"
    assert state["master_ip"] == "10.77.0.1"
    assert list(state) == ["mode", "master_node", "master_ip", "nodes", "vms", "storage_pools",
                           "cluster_maintenance_mode"]
    assert not lock_is_free(sandbox.vmstore)

    msgs = g.messages()
    assert msgs[0] == "--- TARVO-GUARD: Starting High Availability Daemon (C++20 build) ---"
    assert "[INIT] Node identified as: tg-solo (Management IP: 10.77.0.1)" in msgs
    summary = [m for m in msgs if m.startswith("[INIT] Config loaded from")]
    assert summary == [
        "[INIT] Config loaded from /etc/tarvo/guard.json: worker_loop=1s monitor_loop=1s "
        "heartbeat_dead_threshold=45s migration_cmd_timeout=600s stuck_migration_timeout=900s "
        "auto_balance_cooldown=300s green_ram_ceiling=85.0% green_consolidation_threshold=2 "
        "log_to_file=true log_file_path=/var/log/tarvo-hv/tarvo-guard.log"]
    with open(os.path.join(g.log, "tarvo-hv", "tarvo-guard.log")) as f:
        file_log = f.read()
    assert summary[0] in file_log

    time.sleep(2.5)  # a few more cycles: a kept lock is not announced again
    assert g.count("[ELECTION]") == 1

    g.signal(signal.SIGTERM)
    assert g.wait() == 0
    shutdown = [m for m in g.messages() if m.startswith("[SHUTDOWN]")]
    assert shutdown == ["[SHUTDOWN] Termination signal received. Releasing cluster lock...",
                        "[SHUTDOWN] Lock released cleanly. Exiting."]
    assert lock_is_free(sandbox.vmstore)


def test_new_master_keeps_a_fifo_state_file_aside_and_serves(sandbox):
    # A FIFO as the state file once held the new master in its read, with the lock kept
    # and no API: the whole cluster without master. It is damage like any other.
    state = os.path.join(sandbox.vmstore, "tarvo-state.json")
    os.mkfifo(state, 0o666)
    g = sandbox("tg-fifo", ip="10.77.0.21").start()
    g.wait_for("[ELECTION] Acquired MASTER role. Starting services...")
    g.wait_for("[MASTER] REST API in HTTP semplice su IP", timeout=10)
    alert = [m for m in g.messages() if m.startswith("[MASTER-ALERT]")]
    assert len(alert) == 1, g.messages()
    assert alert[0].startswith(
        "[MASTER-ALERT] Cluster state file /VMSTORE/tarvo-state.json is damaged "
        "(open /VMSTORE/tarvo-state.json: not a regular file (a FIFO)): kept aside as "
        "/VMSTORE/tarvo-state.json.damaged-"), alert
    aside = [n for n in os.listdir(sandbox.vmstore) if n.startswith("tarvo-state.json.damaged-")]
    assert len(aside) == 1
    assert stat.S_ISFIFO(os.lstat(os.path.join(sandbox.vmstore, aside[0])).st_mode)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            if read_state(sandbox.vmstore).get("master_node") == "tg-fifo":
                break
        except (FileNotFoundError, json.JSONDecodeError):
            pass
        time.sleep(0.1)
    assert read_state(sandbox.vmstore)["master_node"] == "tg-fifo"


def test_two_hosts_elect_one_master_and_fail_over_after_kill(sandbox):
    a = sandbox("tg-a", ip="10.77.0.11").start()
    b = sandbox("tg-b", ip="10.77.0.12").start()
    acquired = "[ELECTION] Acquired MASTER role. Starting services..."
    deadline = time.time() + 15
    while time.time() < deadline and a.count(acquired) + b.count(acquired) == 0:
        time.sleep(0.1)
    time.sleep(3)  # several cycles of both
    assert a.count(acquired) + b.count(acquired) == 1
    master, worker = (a, b) if a.count(acquired) else (b, a)
    assert worker.count("[ELECTION]") == 0
    assert read_state(sandbox.vmstore)["master_node"] == master.name

    master.signal(signal.SIGKILL)
    master.wait()
    worker.wait_for(acquired, timeout=10)
    deadline = time.time() + 10
    while time.time() < deadline and read_state(sandbox.vmstore)["master_node"] != worker.name:
        time.sleep(0.1)
    state = read_state(sandbox.vmstore)
    assert (state["master_node"], state["master_ip"]) == (worker.name, worker.ip)


FATAL_READ = ("[FATAL] Unable to read /etc/tarvo/guard.json. Create it with at least: "
              "{\"management_ip\": \"YOUR_IP\"} (see guard.json.example for all tunable "
              "parameters) - Error: ")
FATAL_PARSE = "[FATAL] JSON parsing error in /etc/tarvo/guard.json: "


@pytest.mark.parametrize("raw,extra,want", [
    (False, "", FATAL_READ + "open /etc/tarvo/guard.json: no such file or directory"),
    (False, "mkdir /etc/tarvo/guard.json",
     FATAL_READ + "read /etc/tarvo/guard.json: is a directory"),
    ('{"management_ip": "10.0.0.1",', "", FATAL_PARSE),
    ('{"worker_loop_interval_seconds": "5"}', "",
     FATAL_PARSE + "cannot unmarshal string into field worker_loop_interval_seconds of type int64"),
], ids=["missing", "unreadable", "invalid-json", "wrong-type"])
def test_bad_configuration_is_fatal(sandbox, raw, extra, want):
    g = sandbox("tg-badcfg", raw_config=raw, extra_setup=extra).start()
    assert g.wait() == 1
    fatal = [m for m in g.messages() if m.startswith("[FATAL]")]
    assert len(fatal) == 1
    if want == FATAL_PARSE:
        assert fatal[0].startswith(want) and len(fatal[0]) > len(want)
    else:
        assert fatal[0] == want
    assert g.count("[ELECTION]") == 0


@pytest.mark.parametrize("log_to_file,extra,want", [
    (None, "mount -o remount,bind,ro /var/log",
     "[INIT-WARNING] Unable to create log directory /var/log/tarvo-hv: mkdir /var/log/tarvo-hv: "
     "read-only file system. Continuing with stdout/journald only."),
    (None, "mkdir -p /var/log/tarvo-hv/tarvo-guard.log",
     "[INIT-WARNING] Unable to open log file /var/log/tarvo-hv/tarvo-guard.log: open "
     "/var/log/tarvo-hv/tarvo-guard.log: is a directory. Continuing with stdout/journald only."),
    (False, "",
     "[INIT] File logging disabled by configuration (log_to_file=false). Logging to "
     "stdout/journald only."),
], ids=["read-only-dir", "file-is-dir", "disabled"])
def test_log_file_problems_leave_stdout_logging(sandbox, log_to_file, extra, want):
    cfg = base_config("127.0.0.1")
    if log_to_file is not None:
        cfg["log_to_file"] = log_to_file
    g = sandbox("tg-log", config=cfg, extra_setup=extra).start()
    g.wait_for("[ELECTION] Acquired MASTER role. Starting services...")
    assert g.count(want) == 1
    assert g.count("Also writing logs to") == 0
    assert not os.path.isfile(os.path.join(g.log, "tarvo-hv", "tarvo-guard.log"))
    g.signal(signal.SIGTERM)
    assert g.wait() == 0

"""A real tarvo-boot in a private sandbox, for the boot agent's system tests.

Each agent runs in its own mount, network, UTS and PID namespaces, with copy-on-write
overlays on /etc, /var, /root and /home (so accounts, sudo rules and logs it writes never
reach the machine) in which /etc/tarvo and /var/log start empty whatever the machine has
there, a temporary directory bind-mounted on /VMSTORE, a private /run and,
when asked, a stand-in tree on /sys/devices/system/cpu. It listens on its default port
8082 inside its own network namespace; clients reach it with curl through nsenter.
The agent is PID 1 of its namespace, so killing the launcher (by PID) ends everything.
Started apart, the agent is instead a child of a shell that stays PID 1, so the agent
can die and start again in the same namespaces while what it left behind lives on.
"""

import json
import os

import pytest
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from testbed import BIN, _wait_for, fresh_in_overlay, make_certs

AGENT = BIN / "tarvo-boot"
TOKEN = "5f" * 32

SETUP = r"""
set -e
for d in etc var root home; do
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$SB/up/$d,workdir=$SB/work/$d" "/$d"
done
mount -t tmpfs tmpfs /run
mount --bind "$SB/vmstore" /VMSTORE
if [ -n "$SB_VMSTORE_RO" ]; then mount -o remount,bind,ro /VMSTORE; fi
if [ -d "$SB/cpu" ]; then mount --bind "$SB/cpu" /sys/devices/system/cpu; fi
hostname boottest
ip link set lo up
if [ -z "$SB_APART" ]; then exec "$SB_AGENT"; fi
"$SB_AGENT" </dev/null &
while :; do wait; sleep 1; done
"""


def wait_for(pred, timeout=30.0, what="condition"):
    return _wait_for(pred, timeout, 0.05, what, AssertionError)


def children(pid):
    """PIDs of the children of a process (none once it is gone)."""
    try:
        return [int(k) for k in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def gone(pid):
    """True once a process has ended (reaped, or a zombie that holds nothing any more)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return True


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body        # bytes

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)


class BootAgent:
    """Seed files with put(), then start(); inspect with read()/sh(); stop() cleans up."""

    def __init__(self, config=None, token=TOKEN, certs=None, program=None):
        self.program = program or AGENT  # another service may share the sandbox
        self.dir = Path(tempfile.mkdtemp(prefix="tarvo-boot-"))
        for d in ("etc", "var", "root", "home"):
            (self.dir / "up" / d).mkdir(parents=True)
            (self.dir / "work" / d).mkdir(parents=True)
        (self.dir / "vmstore").mkdir()
        fresh_in_overlay(self.dir / "up", "etc/tarvo", "var/log")
        self.certs = certs
        self.proc = None
        self.pid = 0  # PID 1 of the namespaces: the agent, or the shell when started apart
        self.agent_pid = 0  # the agent
        self.respawned = []  # nsenter launchers of agents started again
        self.scheme = "http"
        if config is not None:
            self.put("/etc/tarvo/boot.json", config if isinstance(config, str) else json.dumps(config))
        if token is not None:
            self.put("/etc/tarvo/boot.token", token + "\n", 0o600)
        if certs is not None:
            self.put("/etc/tarvo/pki/boot.crt", (certs / "server.crt").read_bytes())
            self.put("/etc/tarvo/pki/boot.key", (certs / "server.key").read_bytes(), 0o600)

    # ---- before start: files seen at their real paths inside the sandbox
    def host_path(self, path):
        path = str(path)
        if path.startswith("/VMSTORE"):
            return self.dir / "vmstore" / path[len("/VMSTORE/"):]
        top, rest = path.strip("/").split("/", 1)
        assert top in ("etc", "var", "root", "home"), path
        return self.dir / "up" / top / rest

    def put(self, path, data, mode=0o644):
        p = self.host_path(path)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(p, mode)

    def cpu_tree(self):
        """The stand-in for /sys/devices/system/cpu, to fill before start()."""
        d = self.dir / "cpu"
        d.mkdir(exist_ok=True)
        return d

    # ---- lifecycle
    def start(self, ready=True, vmstore_ro=False, apart=False):
        os.makedirs("/VMSTORE", exist_ok=True)  # a mount point only; never removed
        env = dict(os.environ, SB=str(self.dir), SB_AGENT=str(self.program),
                   SB_VMSTORE_RO="1" if vmstore_ro else "", SB_APART="1" if apart else "")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--net", "--uts", "--pid",
             "--fork", "--kill-child", "sh", "-c", SETUP],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # An agent meant to fail may be gone, launcher and all, before its PID is seen.
        pid = wait_for(lambda: self._child(gone_ok=not ready), 10, "namespace init")
        self.pid = max(pid, 0)
        self.agent_pid = wait_for(lambda: self._agent_under(self.pid), 10, "agent process") if apart else self.pid
        if ready:
            self._wait_ready(0, lambda: self.proc.poll() is None and not gone(self.agent_pid))
        return self

    def respawn(self):
        """Starts the agent again inside the namespaces of one started apart, once the
        previous one is gone; its PID becomes agent_pid."""
        assert self.agent_pid != self.pid, "only an agent started apart can start again"
        started = self.log().count("[BOOT] Agente in ascolto")
        launcher = subprocess.Popen(["nsenter", "-t", str(self.pid), "-m", "-u", "-n", "-p", "--", str(self.program)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.respawned.append(launcher)
        self.agent_pid = wait_for(lambda: self._agent_under(launcher.pid) or (launcher.poll() is not None and -1),
                                  10, "agent process")
        assert self.agent_pid > 0, f"agent exited: {self.log()}"
        # Its start is logged before it binds; the port must be its own, not a leftover's.
        self._wait_ready(started, lambda: not gone(self.agent_pid), owner=self.agent_pid)
        return self

    def _wait_ready(self, started, alive, owner=None):
        wait_for(lambda: self.log().count("[BOOT] Agente in ascolto") > started or not alive(), 60, "agent start")
        assert alive(), f"agent exited: {self.log()}"
        wait_for(lambda: self._listening(owner) or not alive(), 10, "agent listening")
        assert alive(), f"agent exited: {self.log()}"
        self.scheme = "https" if "in HTTPS" in self.log() else "http"

    def _agent_under(self, parent):
        for kid in children(parent):
            try:
                if Path(f"/proc/{kid}/exe").resolve() == Path(self.program).resolve():
                    return kid
            except (FileNotFoundError, ProcessLookupError):
                pass
        return 0

    def _child(self, gone_ok=False):
        if self.proc.poll() is not None:
            if gone_ok:
                return -1
            raise AssertionError(f"launcher exited: {self.proc.stderr.read().decode()}")
        kids = children(self.proc.pid)
        return kids[0] if kids else 0

    def _listening(self, owner=None):
        """Something listens on 8082 (the process owner, when given)."""
        r = subprocess.run(["nsenter", "-t", str(self.pid), "-n", "ss", "-Htlnp", "sport = :8082"],
                           capture_output=True, text=True)
        return f"pid={owner}," in r.stdout if owner else bool(r.stdout.strip())

    def wait_exit(self, timeout=60):
        """Exit status of an agent expected to stop by itself."""
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)  # --kill-child takes the namespace down too
            self.proc.wait(10)
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        for launcher in self.respawned:
            launcher.wait(10)  # its agent ended with the namespace
        if self.pid:
            wait_for(lambda: not Path(f"/proc/{self.pid}").exists(), 10, "agent gone")
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- inside the namespaces
    def sh(self, script, check=True, input=None):
        r = subprocess.run(["nsenter", "-t", str(self.pid), "-m", "-u", "-n", "-p", "--", "sh", "-c", script],
                           capture_output=True, input=input, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError(f"{script!r}: {r.returncode} {r.stderr.decode()}")
        return r.stdout.decode()

    def read(self, path):
        """Bytes of a file as the agent sees it, or None."""
        r = subprocess.run(["nsenter", "-t", str(self.pid), "-m", "--", "cat", path], capture_output=True)
        return r.stdout if r.returncode == 0 else None

    def log(self):
        p = self.dir / "up" / "var" / "log" / "tarvo-boot.log"
        try:
            text = p.read_text()
        except FileNotFoundError:
            return ""
        return text

    def log_messages(self):
        """Log lines without their date and time."""
        return [line[20:] for line in self.log().splitlines()]

    # ---- HTTP through curl in the agent's network namespace
    def request(self, path, method="GET", token=TOKEN, auth=None, body=None, scheme=None,
                client_cert=None, extra=()):
        scheme = scheme or self.scheme
        argv = ["nsenter", "-t", str(self.pid), "-n", "--", "curl", "-s", "-i", "--path-as-is",
                "-X", method, "--max-time", "60"]
        if auth is not None:
            argv += ["-H", f"Authorization: {auth}"]
        elif token is not None:
            argv += ["-H", f"Authorization: Bearer {token}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        if scheme == "https":
            argv += ["--cacert", str(self.certs / "ca.crt")]
            if client_cert:
                argv += ["--cert", str(self.certs / f"{client_cert}.crt"), "--key", str(self.certs / f"{client_cert}.key")]
        argv += list(extra)
        argv.append(f"{scheme}://127.0.0.1:8082{path}")
        data = body.encode() if isinstance(body, str) else body
        r = subprocess.run(argv, capture_output=True, input=data, timeout=90)
        if r.returncode != 0:
            return None  # no HTTP answer (refused handshake, ...)
        raw = r.stdout
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        return Reply(status, headers, rest)


@pytest.fixture(scope="session")
def boot_certs():
    d = Path(tempfile.mkdtemp(prefix="tarvo-boot-certs-"))
    make_certs(d)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def boot_agent(boot_certs):
    """Makes sandboxed agents (not yet started); every one is stopped and removed after the test."""
    made = []

    def make(config=None, **kw):
        a = BootAgent(config=config, certs=boot_certs, **kw)
        made.append(a)
        return a

    yield make
    for a in made:
        a.stop()

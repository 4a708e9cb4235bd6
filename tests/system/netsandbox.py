"""Network namespaces for the network tool's system tests.

A Sandbox is a private network, mount, UTS and PID namespace set whose PID 1 is the
testbed's reaping init: a copy-on-write overlay on /etc (so /etc/tarvo and the iptables
backend choice stay inside), an /etc/tarvo, /VMSTORE and /var/log of its own that start
empty whatever the machine has there, a fresh /sys of its own network namespace (read-only when
asked, which keeps NetworkManager from waiting for udev) and a private /run. Namespaces
are linked with veth pairs. Killing the init (by PID) ends every process inside, and the
namespaces, their interfaces and their mounts go with it.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from testbed import BIN, INIT_CODE, SHARED_MOUNT, UpDown, _child_of, _shq, _wait_for, fresh_in_overlay

TARVONET = str(BIN / "tarvonet")

SETUP = """set -e
mount -t overlay overlay -o lowerdir=/etc,upperdir={d}/up,workdir={d}/work /etc
mount --bind {d}/vmstore /VMSTORE
mount --bind {d}/log /var/log
mount -t sysfs {sysfs_opts} sysfs /sys
mount -t tmpfs tmpfs /run
mkdir -p /run/lock
hostname {name}
ip link set lo up
"""

LEGACY = ["iptables", "iptables-save", "iptables-restore"]


def use_legacy_iptables(etc_upper: Path):
    """Points the iptables alternatives of an /etc overlay's upper directory at the
    legacy backend."""
    alt = etc_upper / "alternatives"
    alt.mkdir(parents=True, exist_ok=True)
    for name in LEGACY:
        link = alt / name
        if link.is_symlink() or link.exists():
            link.unlink()
        os.symlink(f"/usr/sbin/{name.replace('iptables', 'iptables-legacy', 1)}", link)


class Sandbox(UpDown):
    def __init__(self, name: str, legacy: bool = False, ro_sys: bool = False):
        self.name = name
        self.dir = Path(tempfile.mkdtemp(prefix=f"tarvonet-{name}-"))
        for d in ("up", "work", "vmstore", "log"):
            (self.dir / d).mkdir()
        fresh_in_overlay(self.dir / "up", "tarvo")
        if legacy:
            use_legacy_iptables(self.dir / "up")
        self.ro_sys = ro_sys
        self.launcher = None
        self.pid = 0

    def start(self):
        os.makedirs(SHARED_MOUNT, exist_ok=True)  # a mount point only; never removed
        self.launcher = subprocess.Popen(
            ["unshare", "--net", "--uts", "--mount", "--pid", "--fork", "--kill-child",
             "--propagation", "private", "--mount-proc", sys.executable, "-c", INIT_CODE],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.pid = _child_of(self.launcher.pid)
        self.sh(SETUP.format(d=self.dir, name=self.name, sysfs_opts="-o ro" if self.ro_sys else ""))
        return self

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.launcher:
            self.launcher.wait(timeout=30)
        if self.pid:
            _wait_for(lambda: not Path(f"/proc/{self.pid}").exists(), 30, 0.02, f"{self.name} gone")
            self.pid = 0
        shutil.rmtree(self.dir, ignore_errors=True)

    # What the context manager brings up and tears down.
    up, down = start, stop

    def run(self, argv, check=True, timeout=60, input=None, env=None):
        full = ["nsenter", "-t", str(self.pid), "-m", "-u", "-n", "-p", "--", *argv]
        r = subprocess.run(full, capture_output=True, text=True, timeout=timeout, input=input,
                           env=env)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv!r} in {self.name}: {r.returncode} {r.stdout}{r.stderr}")
        return r

    def sh(self, script, check=True, timeout=60):
        return self.run(["sh", "-ec", script], check=check, timeout=timeout).stdout

    def tool(self, *args, check=True, timeout=120):
        """Runs tarvonet inside; returns the completed process."""
        r = self.run([TARVONET, *args], check=False, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"tarvonet {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
        return r

    def etc_file(self, inside: str) -> Path:
        """Where a file the sandbox wrote under /etc lives outside."""
        assert inside.startswith("/etc/")
        return self.dir / "up" / inside[len("/etc/"):]

    def start_listener(self, addr: str, port: int) -> int:
        """A TCP server inside that answers every connection with "ok" (PID inside)."""
        code = ("import socket\n"
                f"s = socket.create_server(({addr!r}, {port}))\n"
                "while True:\n"
                "    c, _ = s.accept()\n"
                "    c.sendall(b'ok')\n"
                "    c.close()\n")
        out = self.sh(f"setsid {sys.executable} -c \"$0\" </dev/null >/dev/null 2>&1 & echo $!"
                      .replace('"$0"', _shq(code)))
        pid = int(out.strip())
        _wait_for(lambda: f":{port} " in self.sh(f"ss -Htln 'sport = :{port}'"), 10, 0.05,
                  f"listener on {port}")
        return pid

    def reaches(self, addr: str, port: int, timeout: float = 1.5) -> bool:
        """Whether a TCP connection from inside gets the listener's answer."""
        code = ("import socket, sys\n"
                "try:\n"
                f"    c = socket.create_connection(({addr!r}, {port}), timeout={timeout})\n"
                "    sys.exit(0 if c.recv(2) == b'ok' else 1)\n"
                "except OSError:\n"
                "    sys.exit(1)\n")
        return self.run([sys.executable, "-c", code], check=False, timeout=30).returncode == 0


def link(a: Sandbox, a_if: str, a_addr: str, b: Sandbox, b_if: str, b_addr: str):
    """A veth pair between two sandboxes, with an address and up on each end."""
    # Only the network namespace: the peer's PID is one of ours, not of a's PID namespace.
    subprocess.run(["nsenter", "-t", str(a.pid), "-n", "--", "ip", "link", "add", a_if, "type", "veth",
                    "peer", "name", b_if, "netns", str(b.pid)], check=True, capture_output=True, timeout=30)
    a.sh(f"ip addr add {a_addr} dev {a_if}; ip link set {a_if} up")
    b.sh(f"ip addr add {b_addr} dev {b_if}; ip link set {b_if} up")

"""A cluster of simulated hosts on one machine, for system tests and the demo.

Each host is a set of namespaces (network, UTS, mount, PID) whose PID 1 is a tiny
init that reaps orphans at once; SIGKILL of that init is a host crash. Hosts sit on a
private bridge that lives in its own "switch" namespace, so no test traffic can leave
loopback and the test subnet, and nothing is created in the root namespace. Every host
gets copy-on-write overlays on /etc, /var, /root and /home, its own /run, /etc/tarvo,
/var/lib/tarvo, /var/log and libvirt directories, one shared /VMSTORE, its own libvirtd,
virtlogd and sshd (root key login between all hosts), and a stand-in cpufreq tree.

Everything is torn down by PID: killing a host's init ends every process in it, and its
mounts and network interfaces go with its namespaces. Needs root.
"""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import signal as sig_mod
import subprocess
import sys
import tempfile
import threading
import time
import uuid as uuidlib
from dataclasses import dataclass, field
from pathlib import Path

# The programs under test.
BIN = Path(os.environ.get("TARVO_BIN", Path(__file__).resolve().parents[2] / "build" / "bin"))
# The storage fault layer (tests/faultfs), built beside the unit tests.
FAULTFS = Path(os.environ.get("TARVO_FAULTFS", BIN.parent / "tests" / "faultfs"))
# What a host's faultfs mount can be told (see tests/faultfs/faultfs.cpp).
STORAGE_MODES = ("ok", "hang", "eio", "enospc", "ro")

# What the hosts' QEMU 7.2 without /dev/kvm accepts: TCG refuses host-passthrough, so VMs
# get a CPU element without a mode.
PLATFORM = {"vm_domain_type": "qemu", "vm_machine_type": "pc-q35-7.2", "vm_cpu_mode": ""}

SHARED_MOUNT = "/VMSTORE"
SUBNET = "10.77.0"
SWITCH_MAC = "02:77:00:00:00:fe"
SWITCH_ADDR = f"{SUBNET}.254"

# PID 1 of each namespace set. It reaps every child at once; signals from outside
# other than SIGKILL are ignored by the kernel for a namespace init without handlers.
INIT_CODE = r"""
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCHLD])
while True:
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    signal.sigtimedwait([signal.SIGCHLD], 1.0)
"""

QEMU_CONF = """user = "root"
group = "root"
dynamic_ownership = 0
security_driver = "none"
cgroup_controllers = [ ]
vnc_listen = "127.0.0.1"
"""

SSHD_CONFIG = """ListenAddress {addr}
Port 22
HostKey /etc/ssh/ssh_host_ed25519_key
PidFile /run/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
UsePAM no
UseDNS no
StrictModes yes
Subsystem sftp /usr/lib/openssh/sftp-server
"""

SSH_CLIENT_CONFIG = """Host *
    BatchMode yes
    StrictHostKeyChecking yes
    UserKnownHostsFile /root/.ssh/known_hosts
    IdentityFile /root/.ssh/id_ed25519
    IdentitiesOnly yes
    ConnectTimeout 5
"""

DOMAIN_XML = """<domain type='qemu'>
  <name>{name}</name>
  <uuid>{uuid}</uuid>
  <memory unit='MiB'>{memory_mib}</memory>
  <currentMemory unit='MiB'>{memory_mib}</currentMemory>
  <vcpu>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
  </os>
  <on_poweroff>destroy</on_poweroff>
  <on_reboot>restart</on_reboot>
  <on_crash>destroy</on_crash>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
{disk}    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'/>
    <memballoon model='none'/>
  </devices>
</domain>
"""

DISK_XML = """    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='{path}'/>
      <target dev='hda' bus='ide'/>
    </disk>
"""

# Directories of a host that are per-host bind mounts (kept when the host reboots).
HOST_BINDS = ["/etc/tarvo", "/var/lib/tarvo", "/var/log", "/var/lib/libvirt",
              "/var/cache/libvirt", "/run"]
OVERLAYS = ["/etc", "/var", "/root", "/home"]


class TestbedError(RuntimeError):
    pass


def _run(argv, check=True, timeout=60, **kw):
    res = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and res.returncode != 0:
        raise TestbedError(f"{argv!r} failed ({res.returncode}): {res.stderr.strip()}")
    return res


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def _wait_for(predicate, timeout, interval=0.05, what="condition", error=TestbedError):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise error(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


# Every sandbox has an /etc/tarvo, /VMSTORE and /var/log of its own that start empty,
# whatever the machine has there (an installed and configured Tarvo, an earlier run's
# files), so a test sees the same files on every machine. Where a sandbox overlays the
# machine's /etc or /var, these two keep its upper layer apart from the machine's.
def fresh_in_overlay(upper, *subdirs):
    """Empty opaque directories in an overlay's upper layer: the sandbox sees only what is
    written to them, never the machine's directories at the same paths."""
    for s in subdirs:
        p = Path(upper) / s
        p.mkdir(parents=True, exist_ok=True)
        os.setxattr(p, "trusted.overlay.opaque", b"y")


def absent_in_overlay(upper, *names):
    """Whiteouts in an overlay's upper layer: the sandbox has nothing at these paths, as
    on a machine without them, until a program creates them."""
    for n in names:
        p = Path(upper) / n
        p.parent.mkdir(parents=True, exist_ok=True)
        os.mknod(p, 0o020000, os.makedev(0, 0))


def is_whiteout(path) -> bool:
    """Whether an overlay's upper layer holds a whiteout (no file inside) at path."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return False
    return (st.st_mode & 0o170000) == 0o020000 and st.st_rdev == 0


def _write(path: Path, text: str, mode: int = 0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chmod(path, mode)


def _child_of(pid: int, timeout: float = 5.0) -> int:
    """The one child of an `unshare --fork` process: the namespace's init."""
    def child():
        try:
            text = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except (FileNotFoundError, ProcessLookupError):
            raise TestbedError(f"namespace launcher {pid} exited early")
        return int(text[0]) if text else 0
    return _wait_for(child, timeout, 0.005, "namespace init")


def _stand_in_cpu_tree(dest: Path, governor: str = "performance"):
    """A copy of the CPU sysfs files libvirt reads, plus writable cpufreq files."""
    real = Path("/sys/devices/system/cpu")
    dest.mkdir(parents=True, exist_ok=True)
    cpus = sorted(p.name for p in real.glob("cpu[0-9]*"))
    for name in ("present", "online", "possible", "kernel_max", "offline", "isolated"):
        try:
            (dest / name).write_text((real / name).read_text())
        except OSError:
            pass
    for cpu in cpus:
        cdir = dest / cpu
        (cdir / "topology").mkdir(parents=True, exist_ok=True)
        for f in (real / cpu / "topology").glob("*"):
            try:
                (cdir / "topology" / f.name).write_text(f.read_text())
            except OSError:
                pass
        try:
            (cdir / "online").write_text((real / cpu / "online").read_text())
        except OSError:
            pass
        fq = cdir / "cpufreq"
        fq.mkdir(exist_ok=True)
        (fq / "scaling_governor").write_text(governor + "\n")
        (fq / "scaling_available_governors").write_text("performance powersave\n")
        (fq / "scaling_driver").write_text("acpi-cpufreq\n")
        (fq / "scaling_cur_freq").write_text("2000000\n")
        (fq / "cpuinfo_max_freq").write_text("3000000\n")
        (fq / "cpuinfo_min_freq").write_text("800000\n")


def _meminfo_text(total_mib: int, used_mib: int) -> str:
    kb = lambda mib: f"{mib * 1024:>8} kB"  # noqa: E731
    free = total_mib - used_mib
    rows = [("MemTotal", total_mib), ("MemFree", free), ("MemAvailable", free),
            ("Buffers", 0), ("Cached", 0), ("SwapCached", 0), ("Active", used_mib),
            ("Inactive", 0), ("SwapTotal", 0), ("SwapFree", 0), ("Shmem", 0),
            ("Slab", 0), ("SReclaimable", 0), ("SUnreclaim", 0)]
    return "".join(f"{k + ':':<16}{kb(v)}\n" for k, v in rows)


def _setns_net(pid: int):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


@dataclass
class Host:
    tb: "Testbed"
    index: int
    name: str
    addr: str
    dir: Path
    host_uuid: str = field(default_factory=lambda: str(uuidlib.uuid4()))
    launcher: subprocess.Popen | None = None
    init_pid: int = 0
    daemons: dict = field(default_factory=dict)   # name -> PID inside the host

    # ---- running things inside the host -------------------------------------------
    def nsenter(self) -> list[str]:
        if not self.init_pid:
            raise TestbedError(f"host {self.name} is down")
        # A host that died leaves its init's PID free for any process of this machine;
        # entering that one would run the host's command (a daemon, say) on the machine.
        try:
            if os.readlink(f"/proc/{self.init_pid}/ns/mnt") == os.readlink("/proc/self/ns/mnt"):
                raise TestbedError(f"host {self.name} is down (its init's PID is taken)")
        except FileNotFoundError:
            raise TestbedError(f"host {self.name} is down") from None
        return ["nsenter", "-t", str(self.init_pid), "-m", "-u", "-n", "-p", "--"]

    def run(self, argv, check=True, timeout=60, input=None) -> subprocess.CompletedProcess:
        if isinstance(argv, str):
            argv = ["sh", "-c", argv]
        return _run(self.nsenter() + list(argv), check=check, timeout=timeout, input=input)

    def sh(self, script: str, check=True, timeout=60) -> str:
        return self.run(["sh", "-ec", script], check=check, timeout=timeout).stdout

    def path(self, inside: str) -> Path:
        """Where a file under one of the host's bind-mounted directories lives outside."""
        for b in HOST_BINDS:
            if inside == b or inside.startswith(b + "/"):
                return self.dir / "binds" / b.strip("/").replace("/", "_") / inside[len(b):].lstrip("/")
        if inside.startswith(SHARED_MOUNT + "/") or inside == SHARED_MOUNT:
            return self.tb.shared / inside[len(SHARED_MOUNT):].lstrip("/")
        raise TestbedError(f"{inside} is not under a per-host directory")

    def start_daemon(self, name: str, argv: list[str], log: str | None = None,
                     env: dict | None = None) -> int:
        """Starts a process in the background inside the host, reparented to its init.
        Returns the PID inside the host."""
        log = log or f"/var/log/testbed-{name}.out"
        envs = " ".join(f"{k}={_shq(v)}" for k, v in (env or {}).items())
        cmd = " ".join(_shq(a) for a in argv)
        script = f"{envs} setsid {cmd} </dev/null >>{_shq(log)} 2>&1 & echo $!"
        pid = int(self.run(["sh", "-c", script]).stdout.strip())
        self.daemons[name] = pid
        return pid

    def alive(self, pid: int) -> bool:
        return self.init_pid != 0 and self.run(["kill", "-0", str(pid)], check=False).returncode == 0

    def signal(self, pid: int, sig: int = sig_mod.SIGTERM):
        self.run(["kill", f"-{int(sig)}", str(pid)], check=False)

    def stop_daemon(self, name: str, sig: int = sig_mod.SIGTERM, timeout: float = 15) -> bool:
        """Signals a daemon started with start_daemon and waits until it is gone.
        Returns False when it outlived the timeout (it then gets SIGKILL)."""
        pid = self.daemons.pop(name, None)
        if pid is None or not self.init_pid:
            return True
        self.signal(pid, sig)
        try:
            _wait_for(lambda: not self.alive(pid), timeout, 0.05, f"{name} to exit")
            return True
        except TestbedError:
            self.signal(pid, sig_mod.SIGKILL)
            return False

    def pidfile_pid(self, inside: str) -> int:
        return int(self.path(inside).read_text().strip()) if inside.startswith("/run") else \
            int(self.run(["cat", inside]).stdout.strip())

    # ---- libvirt -------------------------------------------------------------------
    def virsh(self, *args, check=True, timeout=60) -> str:
        return self.run(["virsh", "-q", "-c", "qemu:///system", *args],
                        check=check, timeout=timeout).stdout

    def running_domains(self) -> set[str]:
        out = self.virsh("list", "--state-running", "--name", timeout=20)
        return {l.strip() for l in out.splitlines() if l.strip()}

    def defined_domains(self) -> set[str]:
        out = self.virsh("list", "--all", "--name", timeout=20)
        return {l.strip() for l in out.splitlines() if l.strip()}

    def domain_state(self, name: str) -> str:
        res = self.run(["virsh", "-c", "qemu:///system", "domstate", name], check=False)
        return res.stdout.strip() if res.returncode == 0 else ""

    def define_and_start(self, name: str) -> None:
        self.virsh("define", f"{SHARED_MOUNT}/vms-xml/{name}.xml")
        self.virsh("start", name)

    def migrate(self, name: str, dest: "Host", timeout=120) -> None:
        self.virsh("migrate", "--live", "--persistent", "--auto-converge", "--compressed",
                   name, f"qemu+ssh://root@{dest.addr}/system", timeout=timeout)

    def governors(self) -> list[str]:
        """The stand-in cpufreq governors of every CPU of the host."""
        return [p.read_text().strip() for p in
                sorted((self.dir / "cpu").glob("cpu*/cpufreq/scaling_governor"))]

    @property
    def up(self) -> bool:
        return self.init_pid != 0 and _pid_alive(self.init_pid)

    # ---- storage faults (a testbed started with faultfs=True) ------------------------
    def storage(self, line: str, timeout: float = 10) -> str:
        """Sends one control line to this host's faultfs and returns its status line."""
        import socket
        sock_path = str(self.dir / "faultfs.sock")
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            try:
                s.connect(sock_path)
                s.sendall(line.encode() + b"\n")
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = s.recv(512)
                    if not chunk:
                        break
                    answer += chunk
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise TestbedError(f"no faultfs control socket on {self.name}") from None
                time.sleep(0.05)
            finally:
                s.close()
        text = answer.decode().strip()
        if not text.startswith("mode="):
            raise TestbedError(f"faultfs on {self.name}: {line!r}: {text}")
        return text

    def storage_fault(self, mode: str, lease: float | None = None) -> dict:
        """Sets this host's view of /VMSTORE to mode (STORAGE_MODES); lease: seconds in
        "hang" or "eio" after which the host's locks on the store are dropped."""
        if mode not in STORAGE_MODES:
            raise TestbedError(f"unknown storage mode {mode!r}")
        return _status_fields(self.storage(mode if lease is None else f"{mode} {lease:g}"))

    def storage_status(self) -> dict:
        """mode, lease, waiting (operations held), failed, held and dropped locks."""
        return _status_fields(self.storage("status"))

    def drop_storage_locks(self) -> dict:
        return _status_fields(self.storage("drop-locks"))


def _status_fields(text: str) -> dict:
    fields = dict(kv.split("=", 1) for kv in text.split())
    return {k: (v if k == "mode" else float(v) if k == "lease" else int(v)) for k, v in fields.items()}


def _shq(s: str) -> str:
    s = str(s)
    if s and all(c.isalnum() or c in "@%+=:,./-_" for c in s):
        return s
    return "'" + s.replace("'", "'\"'\"'") + "'"


def make_certs(dest: Path, addrs=("127.0.0.1",)) -> Path:
    """A CA with a server certificate for the IP addresses addrs and a client
    certificate, plus a second, unrelated CA with its own client certificate."""
    dest.mkdir(parents=True, exist_ok=True)

    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=dest)

    sans = ",".join(f"IP:{a}" for a in addrs)
    for ca in ("ca", "otherca"):
        ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{ca}.key", "-out", f"{ca}.crt", "-days", "2", "-subj", f"/CN=test {ca}")
    for name, ca, ext in (("server", "ca", f"subjectAltName={sans}\nextendedKeyUsage=serverAuth"),
                          ("client", "ca", "extendedKeyUsage=clientAuth"),
                          ("stranger", "otherca", "extendedKeyUsage=clientAuth")):
        (dest / f"{name}.ext").write_text(ext + "\n")
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        ossl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")
    return dest


class UpDown:
    """A context manager over up() and down(): a bring-up that fails tears down what it
    had started before the error goes on."""

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()


class Testbed(UpDown):
    """N hosts named <prefix>1..N at 10.77.0.1..N. Use as a context manager or call
    up() / down()."""

    def __init__(self, n_hosts: int = 3, prefix: str = "node", base: str | None = None,
                 memory: dict[str, tuple[int, int]] | None = None, demo: bool = False,
                 faultfs: bool = False):
        if os.geteuid() != 0:
            raise TestbedError("the testbed needs root")
        self.n = n_hosts
        self.prefix = prefix
        self.base = Path(base) if base else Path(tempfile.mkdtemp(prefix="tarvo-tb-", dir="/tmp"))
        self.shared = self.base / "vmstore"
        self.switch: subprocess.Popen | None = None
        self.switch_pid = 0
        self.hosts: list[Host] = []
        for i in range(1, n_hosts + 1):
            self.hosts.append(Host(self, i, f"{prefix}{i}", f"{SUBNET}.{i}",
                                   self.base / f"{prefix}{i}"))
        # Host name -> (total MiB, used MiB): all hosts share this machine's RAM, so a
        # host that must look fuller or emptier than another gets a stand-in meminfo.
        self.memory = memory or {}
        # A demo outlives the process that started it; stale-run cleanup leaves it alone.
        self.demo = demo
        # Each host sees the shared directory through a faultfs mount of its own, whose
        # faults Host.storage_fault and storage_fault set; else through a bind mount.
        self.faultfs = faultfs
        if faultfs and not FAULTFS.is_file():
            raise TestbedError(f"{FAULTFS} is missing: build the faultfs target")
        self.timings: dict[str, float] = {}

    def host(self, name: str) -> Host:
        for h in self.hosts:
            if h.name == name:
                return h
        raise KeyError(name)

    def by_addr(self, addr: str) -> Host:
        for h in self.hosts:
            if h.addr == addr:
                return h
        raise KeyError(addr)

    # ---- bring-up --------------------------------------------------------------------
    def up(self):
        t0 = time.monotonic()
        # The shared mount point is created once and never removed: removing a directory
        # another namespace still has something mounted on would detach that mount.
        os.makedirs(SHARED_MOUNT, exist_ok=True)
        (self.shared / "vms-xml").mkdir(parents=True, exist_ok=True)
        self._write_state()
        self._start_switch()
        for h in self.hosts:
            self._prepare_host_files(h)
        self._exchange_ssh_keys()
        for h in self.hosts:
            self._launch_host(h)
        self._write_state()
        self.timings["namespaces"] = time.monotonic() - t0
        self._parallel(self._boot_services)
        self.timings["bring_up"] = time.monotonic() - t0

    def _parallel(self, fn, hosts=None):
        hosts = self.hosts if hosts is None else hosts
        errors = []

        def one(h):
            try:
                fn(h)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append((h.name, e))
        threads = [threading.Thread(target=one, args=(h,)) for h in hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise TestbedError("; ".join(f"{n}: {e}" for n, e in errors))

    def _start_switch(self):
        self.switch = subprocess.Popen(
            ["unshare", "--net", "--uts", "--pid", "--fork", "--kill-child",
             sys.executable, "-c", INIT_CODE],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.switch_pid = _child_of(self.switch.pid)
        self.switch_run(["ip", "link", "set", "lo", "up"])
        self.switch_run(["ip", "link", "add", "br0", "type", "bridge"])
        # A bridge without an address of its own takes its lowest port's, and changes it
        # when that host's link goes: the hosts would then send the test client's answers
        # to a MAC that no longer exists until their ARP entries expire.
        self.switch_run(["ip", "link", "set", "br0", "address", SWITCH_MAC])
        self.switch_run(["ip", "addr", "add", f"{SWITCH_ADDR}/24", "dev", "br0"])
        self.switch_run(["ip", "link", "set", "br0", "up"])

    def switch_run(self, argv, check=True, timeout=60) -> subprocess.CompletedProcess:
        """Runs a command in the switch namespace (network only): a test client there
        reaches every host on the test subnet."""
        return _run(["nsenter", "-t", str(self.switch_pid), "-n", "--", *argv],
                    check=check, timeout=timeout)

    def _prepare_host_files(self, h: Host):
        d = h.dir
        for o in OVERLAYS:
            (d / "up" / o.strip("/")).mkdir(parents=True, exist_ok=True)
            (d / "work" / o.strip("/")).mkdir(parents=True, exist_ok=True)
        for b in HOST_BINDS:
            (d / "binds" / b.strip("/").replace("/", "_")).mkdir(parents=True, exist_ok=True)
        binds = d / "binds"
        for sub in ("libvirt/qemu", "tarvo-hv"):
            (binds / "var_log" / sub).mkdir(parents=True, exist_ok=True)
        for sub in ("qemu", "images", "boot"):
            (binds / "var_lib_libvirt" / sub).mkdir(parents=True, exist_ok=True)
        (binds / "var_cache_libvirt" / "qemu").mkdir(parents=True, exist_ok=True)
        _stand_in_cpu_tree(d / "cpu")
        if h.name in self.memory:
            total, used = self.memory[h.name]
            _write(d / "meminfo", _meminfo_text(total, used))

        etc = d / "up" / "etc"
        _write(etc / "hostname", h.name + "\n")
        hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
        hosts += "".join(f"{x.addr}\t{x.name}\n" for x in self.hosts)
        _write(etc / "hosts", hosts)
        _write(etc / "libvirt" / "qemu.conf", QEMU_CONF)
        _write(etc / "libvirt" / "libvirtd.conf",
               f'host_uuid = "{h.host_uuid}"\n'
               'log_outputs = "3:file:/var/log/libvirt/libvirtd.log"\n'
               'unix_sock_rw_perms = "0770"\n')
        _write(etc / "libvirt" / "virtlogd.conf",
               'log_outputs = "3:file:/var/log/libvirt/virtlogd.log"\n')
        _write(etc / "ssh" / "sshd_config", SSHD_CONFIG.format(addr=h.addr))
        key = etc / "ssh" / "ssh_host_ed25519_key"
        if not key.exists():
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"root@{h.name}",
                  "-f", str(key)])
        ssh = d / "up" / "root" / ".ssh"
        ssh.mkdir(parents=True, exist_ok=True)
        os.chmod(ssh, 0o700)
        if not (ssh / "id_ed25519").exists():
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"root@{h.name}",
                  "-f", str(ssh / "id_ed25519")])
        _write(ssh / "config", SSH_CLIENT_CONFIG, 0o600)

    def _exchange_ssh_keys(self):
        auth = "".join((h.dir / "up/root/.ssh/id_ed25519.pub").read_text() for h in self.hosts)
        known = ""
        for h in self.hosts:
            pub = (h.dir / "up/etc/ssh/ssh_host_ed25519_key.pub").read_text().split()
            known += f"{h.name},{h.addr} {pub[0]} {pub[1]}\n"
        for h in self.hosts:
            ssh = h.dir / "up/root/.ssh"
            _write(ssh / "authorized_keys", auth, 0o600)
            _write(ssh / "known_hosts", known, 0o600)

    def _launch_host(self, h: Host):
        # --mount-proc gives the host a /proc of its own PID namespace (libvirtd looks its
        # QEMU processes up there).
        h.launcher = subprocess.Popen(
            ["unshare", "--net", "--uts", "--mount", "--pid", "--fork", "--kill-child",
             "--propagation", "private", "--mount-proc",
             sys.executable, "-c", INIT_CODE],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        h.init_pid = _child_of(h.launcher.pid)
        veth = f"veth{h.index}"
        self.switch_run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0",
                         "netns", str(h.init_pid)])
        self.switch_run(["ip", "link", "set", veth, "master", "br0", "up"])
        d = h.dir
        mounts = [f"hostname {h.name}"]
        for o in OVERLAYS:
            s = o.strip("/")
            mounts.append(f"mount -t overlay overlay -o lowerdir={o},upperdir={d}/up/{s},"
                          f"workdir={d}/work/{s} {o}")
        for b in HOST_BINDS:
            src = d / "binds" / b.strip("/").replace("/", "_")
            mounts.append(f"mkdir -p {b} && mount --bind {src} {b}")
        if self.faultfs:
            # Started inside the host, so it runs in the host's PID namespace and dies
            # with it; it forks into the background once the mount is in place.
            mounts.append(f"{FAULTFS} --control {d}/faultfs.sock {self.shared} {SHARED_MOUNT}")
        else:
            mounts.append(f"mount --bind {self.shared} {SHARED_MOUNT}")
        mounts += [
            f"mount --bind {d}/cpu /sys/devices/system/cpu",
            f"if [ -f {d}/meminfo ]; then mount --bind {d}/meminfo /proc/meminfo; fi",
            "ip link set lo up",
            f"ip addr add {h.addr}/24 dev eth0",
            "ip link set eth0 up",
            "mkdir -p /run/libvirt /run/sshd /run/lock /var/lib/libvirt/qemu "
            "/var/log/libvirt/qemu /var/cache/libvirt/qemu /var/log/tarvo-hv /etc/tarvo",
            "getent group kvm >/dev/null || groupadd -r kvm",
            "getent group libvirt-qemu >/dev/null || groupadd -r libvirt-qemu",
            "id libvirt-qemu >/dev/null 2>&1 || useradd -r -g libvirt-qemu -G kvm "
            "-d /var/lib/libvirt -s /usr/sbin/nologin libvirt-qemu",
        ]
        h.sh("\n".join(mounts))

    def _boot_services(self, h: Host):
        # libvirtd and sshd keep their own pid files under the host's private /run.
        h.run(["virtlogd", "-d"])
        h.run(["libvirtd", "-d"])
        h.run(["/usr/sbin/sshd", "-f", "/etc/ssh/sshd_config"])
        _wait_for(lambda: h.run(["virsh", "-c", "qemu:///system", "uri"], check=False,
                                timeout=10).returncode == 0, 60, 0.1, f"libvirtd on {h.name}")
        _wait_for(lambda: h.path("/run/sshd.pid").exists(), 20, 0.05, f"sshd on {h.name}")

    # ---- host crash and reboot -------------------------------------------------------
    def crash(self, h: Host):
        """Kills every process of the host at once (SIGKILL of its init)."""
        if not h.init_pid:
            return
        try:
            os.kill(h.init_pid, sig_mod.SIGKILL)
        except ProcessLookupError:
            pass
        if h.launcher:
            h.launcher.wait(timeout=30)
        _wait_for(lambda: not _pid_alive(h.init_pid), 30, 0.02, f"{h.name} to die")
        h.init_pid = 0
        h.daemons.clear()
        self._write_state()

    def reboot(self, h: Host):
        """Starts a crashed host again: same disks, empty /run, services started."""
        self.crash(h)
        run_dir = h.dir / "binds" / "run"
        shutil.rmtree(run_dir, ignore_errors=True)
        run_dir.mkdir()
        self._launch_host(h)
        self._write_state()
        self._boot_services(h)

    def storage_fault(self, mode: str, lease: float | None = None, hosts=None) -> None:
        """Sets the storage fault of several hosts (default: every live one) at once, as
        when the storage server itself fails."""
        for h in (hosts if hosts is not None else [h for h in self.hosts if h.up]):
            h.storage_fault(mode, lease)

    def set_memory(self, h: Host, total_mib: int, used_mib: int):
        """Changes what the host's stand-in /proc/meminfo reports, at once."""
        self.memory[h.name] = (total_mib, used_mib)
        path = h.dir / "meminfo"
        if not path.exists():
            raise TestbedError(f"{h.name} was started without a stand-in meminfo")
        path.write_text(_meminfo_text(total_mib, used_mib))  # same inode: the bind stays

    # ---- domains ---------------------------------------------------------------------
    def write_domain_xml(self, name: str, uuid: str | None = None, memory_mib: int = 32,
                         disk: str | None = None) -> str:
        """`disk`: a qcow2 image under /VMSTORE (as the hosts see it) for the domain."""
        uuid = uuid or str(uuidlib.uuid4())
        path = self.shared / "vms-xml" / f"{name}.xml"
        _write(path, DOMAIN_XML.format(name=name, uuid=uuid, memory_mib=memory_mib,
                                       disk=DISK_XML.format(path=disk) if disk else ""))
        return uuid

    def make_disk(self, name: str, size: str = "16M") -> str:
        """A small qcow2 image in the shared store; returns its path inside the hosts."""
        (self.shared / "disks").mkdir(exist_ok=True)
        _run(["qemu-img", "create", "-q", "-f", "qcow2", str(self.shared / "disks" / f"{name}.qcow2"), size])
        return f"{SHARED_MOUNT}/disks/{name}.qcow2"

    def where_running(self) -> dict[str, list[str]]:
        """Domain name -> hosts it runs on, over every live host."""
        result: dict[str, list[str]] = {}
        lists = {}

        def sample(h):
            lists[h.name] = h.running_domains()
        self._parallel(sample, [h for h in self.hosts if h.up])
        for hname, names in sorted(lists.items()):
            for n in names:
                result.setdefault(n, []).append(hname)
        return result

    # ---- clients on the test subnet --------------------------------------------------
    def in_switch(self, fn, *args, **kwargs):
        """Runs fn in a thread that lives in the switch's network namespace, so the
        sockets it opens reach the hosts' addresses."""
        box = {}

        def body():
            try:
                _setns_net(self.switch_pid)
                box["value"] = fn(*args, **kwargs)
            except BaseException as e:  # noqa: BLE001 - re-raised in the caller
                box["error"] = e
        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def http(self, method: str, url: str, **kwargs):
        import requests
        kwargs.setdefault("timeout", 15)
        return self.in_switch(requests.request, method, url, **kwargs)

    # ---- teardown --------------------------------------------------------------------
    def state_file(self) -> Path:
        return self.base / "testbed.json"

    def _write_state(self):
        self.base.mkdir(parents=True, exist_ok=True)
        state = {
            "owner_pid": os.getpid(),
            "demo": self.demo,
            "shared": str(self.shared),
            "switch": [self.switch.pid if self.switch else 0, self.switch_pid],
            "hosts": {h.name: {"addr": h.addr, "launcher": h.launcher.pid if h.launcher else 0,
                               "init": h.init_pid, "dir": str(h.dir)} for h in self.hosts},
        }
        tmp = self.state_file().with_suffix(".tmp")
        tmp.write_text(json.dumps(state, indent=1))
        tmp.rename(self.state_file())

    def down(self):
        for h in self.hosts:
            try:
                self.crash(h)
            except Exception:  # noqa: BLE001 - go on tearing down the rest
                pass
        if self.switch_pid:
            _kill_and_wait(self.switch_pid)
            if self.switch:
                self.switch.wait(timeout=30)
            self.switch_pid = 0
        shutil.rmtree(self.base, ignore_errors=True)


def _kill_and_wait(pid: int, timeout: float = 30):
    try:
        os.kill(pid, sig_mod.SIGKILL)
    except ProcessLookupError:
        return
    _wait_for(lambda: not _pid_alive(pid) or _is_zombie(pid), timeout, 0.02, f"{pid} to die")


def _is_zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        # Reaped while we looked: the read fails with ESRCH once the entry is torn down.
        return True


def _is_namespace_init(pid: int) -> bool:
    """True when pid is PID 1 of a PID namespace below ours (a testbed init)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("NSpid:"):
                ids = line.split()[1:]
                return len(ids) >= 2 and ids[-1] == "1"
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def teardown_from_state(base: str | Path) -> None:
    """Tears down a testbed that another process started (the demo's stop command, or
    leftovers of a test run that was killed), from the PIDs in its state file."""
    base = Path(base)
    state = json.loads((base / "testbed.json").read_text())
    pids = [h["init"] for h in state["hosts"].values() if h.get("init")]
    if state.get("switch") and state["switch"][1]:
        pids.append(state["switch"][1])
    for pid in pids:
        # A recycled PID would be a stranger's process: only namespace inits are ours.
        if _is_namespace_init(pid):
            _kill_and_wait(pid)
    shutil.rmtree(base, ignore_errors=True)


def cleanup_stale(prefix: str = "/tmp/tarvo-tb-") -> list[str]:
    """Tears down testbeds whose owning process is gone (a killed earlier run)."""
    removed = []
    for d in Path(os.path.dirname(prefix)).glob(os.path.basename(prefix) + "*"):
        sf = d / "testbed.json"
        try:
            state = json.loads(sf.read_text())
        except (OSError, ValueError):
            continue
        if state.get("demo") or _pid_alive(int(state.get("owner_pid", 0))):
            continue
        teardown_from_state(d)
        removed.append(str(d))
    return removed


class DomainSampler:
    """Samples every live host's running domains in the background and records any
    domain seen running on two hosts at once.

    One round queries the hosts in parallel; a double sighting is confirmed by a second
    query of the same hosts right away, so the instant of a live migration's switch-over
    (which no real overlap can survive twice) is not mistaken for a split brain."""

    def __init__(self, tb: Testbed, interval: float = 0.3, paced: bool = False):
        self.tb = tb
        self.interval = interval
        # Paced: rounds start `interval` apart (back to back when a round takes longer),
        # rather than `interval` after the previous round ended.
        self.paced = paced
        self.conflicts: list[tuple[float, str, list[str]]] = []
        self.rounds = 0
        self.last: dict[str, list[str]] = {}
        self.history: list[tuple[float, dict[str, list[str]]]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._listeners = []

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=60)

    def _sample(self, hosts):
        lists = {}

        def one(h):
            try:
                lists[h.name] = h.running_domains()
            except Exception:  # noqa: BLE001 - a host dying mid-sample is normal here
                pass
        threads = [threading.Thread(target=one, args=(h,)) for h in hosts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        where: dict[str, list[str]] = {}
        for hname, names in sorted(lists.items()):
            for n in names:
                where.setdefault(n, []).append(hname)
        return where

    def _loop(self):
        while not self._stop.is_set():
            began = time.time()
            hosts = [h for h in self.tb.hosts if h.up]
            where = self._sample(hosts)
            now = time.time()
            doubles = {n: hs for n, hs in where.items() if len(hs) > 1}
            if doubles:
                again = self._sample([h for h in hosts if h.up and any(
                    h.name in hs for hs in doubles.values())])
                for n, hs in again.items():
                    if len(hs) > 1:
                        self.conflicts.append((time.time(), n, hs))
            self.last = where
            self.history.append((now, where))
            self.rounds += 1
            self._stop.wait(max(0.0, self.interval - (time.time() - began)) if self.paced
                            else self.interval)

    def wait_for(self, predicate, timeout: float, what: str = "domains"):
        """Waits until predicate(where) holds for a sample; returns (time, where)."""
        deadline = time.monotonic() + timeout
        seen = len(self.history)
        while time.monotonic() < deadline:
            while seen < len(self.history):
                t, where = self.history[seen]
                seen += 1
                if predicate(where):
                    return t, where
            time.sleep(0.05)
        raise TestbedError(f"timed out after {timeout}s waiting for {what}; last {self.last}")

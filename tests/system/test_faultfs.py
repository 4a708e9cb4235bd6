"""The storage fault layer: every host sees /VMSTORE through its own faultfs mount.

First that locks still exclude across hosts through it (the shipped lock check, the
election's whole-file record lock, QEMU's image locks), then what each fault does."""

import os
import signal
from pathlib import Path

import pytest

import testbed as tbmod

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="needs root"),
              pytest.mark.skipif(not tbmod.FAULTFS.is_file(), reason="faultfs is not built")]

LOCK_CHECK = str(Path(__file__).resolve().parents[2] / "scripts" / "lock-check.sh")

# Runs inside a host: tries one file operation on /VMSTORE and prints "ok" or the errno name.
TRY_OP = r"""
import errno, fcntl, os, sys
op, path = sys.argv[1], sys.argv[2]
try:
    if op == "read":
        open(path).read()
    elif op == "write":
        with open(path, "w") as f:
            f.write("x" * 100)
    elif op == "append":
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"more")
        os.close(fd)
    elif op == "rename":
        os.rename(path, path + ".moved")
        os.rename(path + ".moved", path)
    elif op == "unlink":
        os.unlink(path)
    elif op == "list":
        os.listdir(os.path.dirname(path))
    print("ok")
except OSError as e:
    print(errno.errorcode[e.errno])
"""

# Holds a lock inside a host until told, then reports what a lock and a read on the same
# descriptor give afterwards: "hold KIND PATH"; KIND posix (the election's whole-file
# F_SETLK), ofd or flock.
HOLD = r"""
import errno, fcntl, os, struct, sys
kind, path = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
wl = struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0)
def take():
    if kind == "posix":
        fcntl.fcntl(fd, fcntl.F_SETLK, wl)
    elif kind == "ofd":
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, wl)
    else:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
take()
print("held", os.getpid(), flush=True)
sys.stdin.readline()
for what, fn in (("relock", take), ("read", lambda: os.pread(fd, 1, 0))):
    try:
        fn()
        print(what, "ok", flush=True)
    except OSError as e:
        print(what, errno.errorcode[e.errno], flush=True)
"""

# Asks for a lock without waiting: "free" or "taken".
PROBE = r"""
import fcntl, os, struct, sys
kind, path = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
wl = struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0)
try:
    if kind == "posix":
        fcntl.fcntl(fd, fcntl.F_SETLK, wl)
    elif kind == "ofd":
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, wl)
    else:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("free")
except OSError:
    print("taken")
"""

KINDS = ("posix", "ofd", "flock")


@pytest.fixture(scope="module")
def tb():
    tbmod.cleanup_stale()
    with tbmod.Testbed(2, prefix="ff", faultfs=True) as bed:
        print(f"testbed bring-up: {bed.timings}")
        yield bed


@pytest.fixture(autouse=True)
def healthy(tb):
    tb.storage_fault("ok")
    yield
    tb.storage_fault("ok")


def try_op(h, op, path):
    return h.run(["python3", "-c", TRY_OP, op, path], timeout=30).stdout.strip()


def probe(h, kind, path):
    return h.run(["python3", "-c", PROBE, kind, path], timeout=30).stdout.strip()


class Holder:
    """A process inside a host that holds one lock on the store until finish()."""

    def __init__(self, h, kind, path):
        import subprocess
        self.host = h
        self.proc = subprocess.Popen(h.nsenter() + ["python3", "-c", HOLD, kind, path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        word, pid = self.proc.stdout.readline().split()
        assert word == "held"
        self.pid = int(pid)  # inside the host: killing nsenter would leave it running

    def finish(self):
        out, _ = self.proc.communicate("\n", timeout=30)
        return out.split("\n")[:2]

    def kill(self):
        if self.proc.poll() is None:
            self.host.signal(self.pid, signal.SIGKILL)
            self.proc.wait(timeout=30)


def test_shipped_lock_check_sees_a_lock_held_through_another_hosts_mount(tb):
    h1, h2 = tb.hosts
    path = "/VMSTORE/.lock-check"
    h1.start_daemon("lock-hold", ["sh", LOCK_CHECK, "hold", path, "60"])
    tbmod._wait_for(lambda: "holding" in h1.path("/var/log/testbed-lock-hold.out").read_text(),
                    30, 0.05, "the lock holder")
    seen = h2.run(["sh", LOCK_CHECK, "probe", path], check=False)
    assert (seen.returncode, seen.stdout) == (0, "POSIX record lock seen: yes\nOFD lock seen:          yes\n"
                                              "OK: locks taken on the other host are honoured here\n")
    assert h1.storage_status()["held"] == 2  # both went to the shared file, not the mount
    assert h1.stop_daemon("lock-hold", signal.SIGKILL)
    free = h2.run(["sh", LOCK_CHECK, "probe", path], check=False)
    assert free.returncode == 1, free.stdout
    assert h1.storage_status()["held"] == 0


@pytest.mark.parametrize("kind", KINDS)
def test_a_lock_excludes_across_mounts_and_ends_with_its_holder(tb, kind):
    h1, h2 = tb.hosts
    path = f"/VMSTORE/tarvo-master.lock.{kind}"
    holder = Holder(h1, kind, path)
    try:
        assert probe(h2, kind, path) == "taken"
        assert probe(h1, kind, path) == "taken"  # another process on the same mount
    finally:
        holder.kill()
    assert probe(h2, kind, path) == "free"


def test_qemu_image_lock_refuses_a_second_start_on_another_host(tb):
    h1, h2 = tb.hosts
    disk = tb.make_disk("ffdisk")
    tb.write_domain_xml("ffvm", disk=disk)
    h1.define_and_start("ffvm")
    try:
        h2.virsh("define", "/VMSTORE/vms-xml/ffvm.xml")
        res = h2.run(["virsh", "-c", "qemu:///system", "start", "ffvm"], check=False)
        assert res.returncode != 0
        assert 'Failed to get "write" lock' in res.stderr
        assert h2.domain_state("ffvm") == "shut off"
    finally:
        h1.virsh("destroy", "ffvm")
    # The image is free once its QEMU is gone.
    h2.virsh("start", "ffvm")
    h2.virsh("destroy", "ffvm")


@pytest.mark.parametrize("mode,expected", [
    # read, write a new file, append to an existing one, rename, unlink, list
    ("eio", ["EIO"] * 6),
    ("enospc", ["ok", "ENOSPC", "ENOSPC", "ok", "ok", "ok"]),
    ("ro", ["ok", "EROFS", "EROFS", "EROFS", "EROFS", "ok"]),
])
def test_fault_modes_fail_what_they_should_on_one_host_only(tb, mode, expected):
    h1, h2 = tb.hosts
    (tb.shared / "probe").write_text("data")
    h1.storage_fault(mode)
    ops = [("read", "/VMSTORE/probe"), ("write", "/VMSTORE/new-file"), ("append", "/VMSTORE/probe"),
           ("rename", "/VMSTORE/probe"), ("unlink", "/VMSTORE/probe"), ("list", "/VMSTORE/probe")]
    got = [try_op(h1, op, path) for op, path in ops]
    assert got == expected
    # A full volume still makes an empty file; the others make none.
    made = (tb.shared / "new-file").exists()
    assert (made, made and (tb.shared / "new-file").stat().st_size) == ((True, 0) if mode == "enospc" else (False, False))
    (tb.shared / "probe").write_text("data")
    assert [try_op(h2, op, path) for op, path in ops[:3]] == ["ok"] * 3  # its neighbour is fine
    assert h1.storage_status()["failed"] >= expected.count("EIO") + expected.count("ENOSPC")
    h1.storage_fault("ok")
    assert try_op(h1, "read", "/VMSTORE/probe") == "ok"
    (tb.shared / "new-file").unlink(missing_ok=True)


def test_hang_holds_every_operation_until_released_and_lets_a_killed_caller_go(tb):
    h1, h2 = tb.hosts
    (tb.shared / "slow").write_text("late")
    h1.storage_fault("hang")
    h1.start_daemon("reader", ["cat", "/VMSTORE/slow"], log="/var/log/testbed-reader.out")
    tbmod._wait_for(lambda: h1.storage_status()["waiting"] >= 1, 10, 0.05, "the read to be held")
    assert h1.path("/var/log/testbed-reader.out").read_text() == ""
    assert try_op(h2, "read", "/VMSTORE/slow") == "ok"  # only h1's path hangs
    h1.storage_fault("ok")
    tbmod._wait_for(lambda: h1.path("/var/log/testbed-reader.out").read_text() == "late", 10, 0.05,
                    "the held read to finish")

    h1.storage_fault("hang")
    pid = h1.start_daemon("stuck", ["cat", "/VMSTORE/slow"], log="/var/log/testbed-stuck.out")
    tbmod._wait_for(lambda: h1.storage_status()["waiting"] >= 1, 10, 0.05, "the read to be held")
    h1.signal(pid, signal.SIGKILL)
    tbmod._wait_for(lambda: not h1.alive(pid), 10, 0.05, "the killed reader to go")
    tbmod._wait_for(lambda: h1.storage_status()["waiting"] == 0, 10, 0.05, "the held operation to end")


@pytest.mark.parametrize("kind", KINDS)
def test_a_lease_drops_a_cut_off_hosts_locks_and_its_holder_learns_it(tb, kind):
    h1, h2 = tb.hosts
    path = f"/VMSTORE/leased.{kind}"
    holder = Holder(h1, kind, path)
    dropped = h1.storage_status()["dropped"]
    try:
        assert probe(h2, kind, path) == "taken"
        # A lease of 0 s: dropped on the layer's next tick, no waiting out a real lease.
        h1.storage_fault("hang", lease=0)
        tbmod._wait_for(lambda: h1.storage_status()["dropped"] > dropped, 10, 0.05, "the locks to be dropped")
        assert probe(h2, kind, path) == "free"  # the other host may take it over
        h1.storage_fault("ok")
        # The holder still believes it holds the lock; its next lock and read fail.
        assert holder.finish() == ["relock EIO", "read EIO"]
    finally:
        holder.kill()


def test_a_path_that_returns_within_the_lease_keeps_its_locks(tb):
    h1, h2 = tb.hosts
    path = "/VMSTORE/kept.posix"
    holder = Holder(h1, "posix", path)
    dropped = h1.storage_status()["dropped"]
    try:
        h1.storage_fault("hang", lease=3600)
        h1.storage_fault("ok")
        assert h1.storage_status()["dropped"] == dropped
        assert probe(h2, "posix", path) == "taken"
        assert holder.finish() == ["relock ok", "read ok"]
    finally:
        holder.kill()

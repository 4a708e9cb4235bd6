"""The testbed itself: hosts in namespaces with real libvirtd, sshd and live migration."""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

import testbed as tbmod

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


@pytest.fixture(scope="module")
def tb():
    tbmod.cleanup_stale()
    with tbmod.Testbed(3, prefix="tb") as bed:
        print(f"testbed bring-up: {bed.timings}")
        yield bed


def test_hosts_are_isolated_and_named(tb):
    for h in tb.hosts:
        out = h.sh("hostname; ip -o -4 addr show dev eth0; ip route; cat /etc/hosts")
        assert out.splitlines()[0] == h.name
        assert f"{h.addr}/24" in out
        assert "default" not in out  # nothing can leave the test subnet
        for other in tb.hosts:
            assert f"{other.addr}\t{other.name}" in out
        # Own /run and /etc/tarvo, shared /VMSTORE, stand-in cpufreq files.
        assert h.run(["cat", "/run/sshd.pid"]).stdout.strip().isdigit()
        h.run(["sh", "-c", f"echo {h.name} > /etc/tarvo/who"])
        assert h.path("/etc/tarvo/who").read_text() == f"{h.name}\n"
        assert h.run(["ls", "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"]).returncode == 0
    h1, h2 = tb.hosts[0], tb.hosts[1]
    h1.run(["sh", "-c", "echo shared > /VMSTORE/probe"])
    assert h2.run(["cat", "/VMSTORE/probe"]).stdout == "shared\n"
    assert h2.run(["cat", "/etc/tarvo/who"]).stdout == f"{h2.name}\n"
    # Host UUIDs differ, or libvirt refuses to migrate between them.
    uuids = {re.search(r"<uuid>(.*)</uuid>", h.virsh("capabilities")).group(1) for h in tb.hosts}
    assert uuids == {h.host_uuid for h in tb.hosts}


def test_root_ssh_between_all_hosts(tb):
    for src in tb.hosts:
        for dst in tb.hosts:
            if src is not dst:
                assert src.run(["ssh", f"root@{dst.name}", "hostname"]).stdout.strip() == dst.name
                assert src.run(["ssh", f"root@{dst.addr}", "hostname"]).stdout.strip() == dst.name


def test_switch_client_reaches_hosts(tb):
    h = tb.hosts[1]
    # A throwaway listener inside the host, a client in the switch namespace.
    pid = h.start_daemon("probe", ["python3", "-m", "http.server", "--bind", h.addr, "18080"],
                         env={"PYTHONDONTWRITEBYTECODE": "1"})
    try:
        def ready():
            try:
                return tb.http("GET", f"http://{h.addr}:18080/", timeout=2).status_code == 200
            except Exception:  # noqa: BLE001 - not listening yet
                return False
        tbmod._wait_for(ready, 20, 0.1, "probe listener")
    finally:
        assert h.stop_daemon("probe")
    assert not h.alive(pid)


def test_live_migration_over_ssh(tb):
    h1, h2, h3 = tb.hosts
    tb.write_domain_xml("mig1")
    with tbmod.DomainSampler(tb) as sampler:
        h1.define_and_start("mig1")
        sampler.wait_for(lambda w: w.get("mig1") == [h1.name], 30, "mig1 on h1")
        assert h1.run(["virsh", "-c", "qemu:///system", "vncdisplay", "mig1"]).stdout.startswith("127.0.0.1:")
        h1.migrate("mig1", h2)
        assert h2.domain_state("mig1") == "running"
        assert "mig1" not in h1.running_domains()
        # --persistent without --undefinesource: the source keeps a shut-off definition.
        assert h1.domain_state("mig1") == "shut off"
        h2.migrate("mig1", h3)
        sampler.wait_for(lambda w: w.get("mig1") == [h3.name], 30, "mig1 on h3")
    assert sampler.rounds > 0
    assert sampler.conflicts == []
    h3.virsh("destroy", "mig1")


def test_sampler_reports_a_domain_on_two_hosts(tb):
    h1, h2 = tb.hosts[0], tb.hosts[1]
    tb.write_domain_xml("twin")
    with tbmod.DomainSampler(tb, interval=0.1) as sampler:
        h1.define_and_start("twin")
        h2.define_and_start("twin")
        tbmod._wait_for(lambda: sampler.conflicts, 20, 0.1, "a conflict")
    assert sampler.conflicts[0][1] == "twin"
    for h in (h1, h2):
        h.virsh("destroy", "twin")
        h.virsh("undefine", "twin")


def test_crash_and_reboot(tb):
    h3 = tb.hosts[2]
    tb.write_domain_xml("crashy")
    h3.define_and_start("crashy")
    qemu = h3.sh("cat /run/libvirt/qemu/crashy.pid").strip()
    assert qemu.isdigit()
    init = h3.init_pid
    tb.crash(h3)
    assert not Path(f"/proc/{init}").exists()
    assert "crashy" not in tb.where_running()
    tb.reboot(h3)
    # The definition survives on the host's disk; the QEMU process did not.
    assert h3.domain_state("crashy") == "shut off"
    assert h3.run(["ssh", f"root@{tb.hosts[0].name}", "true"]).returncode == 0
    h3.virsh("undefine", "crashy")


def _machine_snapshot():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    links = sorted(l.split(":")[1].strip() for l in links.splitlines())
    mounts = sorted(l.split()[4] for l in Path("/proc/self/mountinfo").read_text().splitlines())
    netns = sorted(os.listdir("/run/netns")) if os.path.isdir("/run/netns") else []
    return links, mounts, netns


def test_teardown_leaves_machine_as_found():
    before = _machine_snapshot()
    bed = tbmod.Testbed(2, prefix="td")
    with bed:
        bed.write_domain_xml("td1")
        bed.hosts[0].define_and_start("td1")
        inits = [h.init_pid for h in bed.hosts] + [bed.switch_pid]
        assert _machine_snapshot() == before  # nothing shows in the root namespace
    for pid in inits:
        assert not Path(f"/proc/{pid}").exists()
    assert not bed.base.exists()
    assert _machine_snapshot() == before
    assert os.path.isdir(tbmod.SHARED_MOUNT)  # mount point stays for other namespaces


def test_lock_check_sees_a_lock_held_on_another_host(tb):
    """The shipped storage check, run on two hosts of the shared store: both kinds of
    lock taken on one host are seen on the other, and gone once the holder is killed."""
    script = str(Path(__file__).resolve().parents[2] / "scripts" / "lock-check.sh")
    h1, h2 = tb.hosts[0], tb.hosts[1]
    path = "/VMSTORE/.lock-check"
    h1.start_daemon("lock-hold", ["sh", script, "hold", path, "60"])
    tbmod._wait_for(lambda: "holding" in h1.path("/var/log/testbed-lock-hold.out").read_text(),
                    30, 0.05, "the lock holder")
    seen = h2.run(["sh", script, "probe", path], check=False)
    assert (seen.returncode, seen.stdout) == (0, "POSIX record lock seen: yes\nOFD lock seen:          yes\n"
                                              "OK: locks taken on the other host are honoured here\n")
    assert h1.stop_daemon("lock-hold", signal.SIGKILL)
    free = h2.run(["sh", script, "probe", path], check=False)
    assert free.returncode == 1
    assert "POSIX record lock seen: NO\nOFD lock seen:          NO\nFAIL:" in free.stdout

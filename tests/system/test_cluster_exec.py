"""Cluster-wide commands and user sync on a three-host cluster with real boot agents,
TLS and tokens from tarvo-pki: through the master's routes and through tarvocmd, which
must agree; slow, refusing and dead hosts give their own error results."""

import os
import re
import time

import pytest

import cluster as clmod
import testbed as tbmod
from cluster import Cluster
from testbed import _wait_for

pytestmark = [
    pytest.mark.usefixtures("diagnostics_on_failure"),
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root"),
    pytest.mark.skipif(bool(clmod.missing_programs(("tarvo-guard", "tarvo-boot", "tarvo-pki", "tarvocmd"))),
                       reason="programs not built"),
]

GRANTED = "(ALL : ALL) NOPASSWD: ALL"
# A key whose quote and semicolon a shell would act on.
ODD_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIodd it's; touch /tmp/tarvo-pwned; '"


@pytest.fixture(scope="module")
def cl(ca_cache):
    tbmod.cleanup_stale()
    with Cluster(3, ca_cache=ca_cache) as c:
        yield c


def master_exec(cl, command, timeout=60):
    r = cl.api("POST", "/api/v1/cluster/exec", {"command": command}, timeout=timeout)
    assert r.status_code == 200, r.text
    return r.json()["results"]


def master_users(cl, **body):
    r = cl.api("POST", "/api/v1/cluster/users", body, timeout=60)
    assert r.status_code == 200, r.text
    out = r.json()
    assert out["status"] == "sync_completed"
    return {x["node_id"]: x for x in out["results"]}


def tarvocmd(cl, h, *args, timeout=150):
    return h.run([str(cl.bin / "tarvocmd"), *args], check=False, timeout=timeout)


BLOCK = re.compile(r"\n={54}\n NODE: (\S+) \| STATUS: ([^\n]*)\n={54}\n((?:(?!\n={54}\n).)*)", re.S)


def parse_exec(stdout):
    """tarvocmd exec's blocks as {node: (exit code, error, stdout)}."""
    out = {}
    for node, status, body in BLOCK.findall(stdout):
        code = 0 if status == "OK" else int(re.fullmatch(r"FAILED \(Exit Code: (-?\d+)\)", status).group(1))
        err = re.search(r"^\[NET/AGENT ERROR\]: (.*)$", body, re.M)
        so = re.search(r"\[STDOUT\]:\n(.*?)\n(?:\[STDERR\]:|\n\[TARVOCMD\]|$)", body, re.S)
        out[node] = (code, err.group(1) if err else "", so.group(1) if so else "")
    return out


def by_node(results):
    """The master's results in the same form (an error body's line feed aside)."""
    return {r["node_id"]: (r["exit_code"], r.get("error", "").strip(), r["stdout"].rstrip("\n"))
            for r in results}


def test_exec_exit_status_everywhere_and_both_paths_agree(cl):
    command = "hostname; echo warn >&2; exit 3"
    results = master_exec(cl, command)
    names = sorted(h.name for h in cl.hosts)
    assert sorted(r["node_id"] for r in results) == names
    for r in results:
        assert (r["exit_code"], r["stdout"], r["stderr"]) == (3, r["node_id"] + "\n", "warn\n")
        assert "error" not in r

    h = cl.hosts[0]
    p = tarvocmd(cl, h, "exec", "hostname;", "echo", "warn", ">&2;", "exit", "3")
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(f"[TARVOCMD] Executing command in parallel across 3 nodes: {command}\n")
    assert p.stdout.endswith("\n[TARVOCMD] Command execution completed.\n")
    assert "[STDERR]:\nwarn\n" in p.stdout
    assert parse_exec(p.stdout) == by_node(results)


def test_slow_command_times_out_per_host_and_still_finishes(cl):
    for h in cl.hosts:
        h.sh("rm -f /root/tarvo-slow-done")
    t0 = time.monotonic()
    results = master_exec(cl, "sleep 8; touch /root/tarvo-slow-done")
    took = time.monotonic() - t0
    assert len(results) == 3
    for r in results:
        assert r["exit_code"] == -1 and r["error"], r
        assert "8082/cluster/exec" in r["error"], r
    # Each host's exchange ends at its 5-second limit, and the answer waits for all.
    assert 4.5 <= took < 15, took
    clmod.report(f"cluster exec of a slow command answered after {took:.1f} s")
    for h in cl.hosts:
        _wait_for(lambda: h.run(["test", "-e", "/root/tarvo-slow-done"], check=False).returncode == 0,
                  30, 0.2, f"the command to finish on {h.name}")


def restart_agent(cl, h):
    h.stop_daemon("boot")
    cl.start_boot(h)

    def answers():
        try:
            return cl.boot_api(h, "/cluster/exec", method="POST", token="x", timeout=5).status_code == 401
        except Exception:
            return False
    _wait_for(answers, 30, 0.2, f"the agent of {h.name}")


def test_agent_with_another_token(cl):
    m = cl.master()
    odd = next(h for h in cl.hosts if h is not m and h is not cl.hosts[0])
    token_file = odd.path("/etc/tarvo/boot.token")
    right = token_file.read_text()
    try:
        token_file.write_text("f" * 64 + "\n")
        restart_agent(cl, odd)
        got = by_node(master_exec(cl, "true"))
        assert got[odd.name][0] == -1
        assert got[odd.name][1].startswith("HTTP 401: "), got
        assert all(v == (0, "", "") for k, v in got.items() if k != odd.name), got

        p = tarvocmd(cl, cl.hosts[0], "exec", "true")
        assert p.returncode == 0
        assert parse_exec(p.stdout) == got
    finally:
        token_file.write_text(right)
        restart_agent(cl, odd)


def passwd(h, user):
    for line in h.sh("getent passwd || cat /etc/passwd").splitlines():
        f = line.split(":")
        if f[0] == user:
            return f
    return None


def sudo_rights(h, user):
    return h.sh(f"sudo -n -l -U '{user}' 2>&1", check=False)


def test_user_sync_through_the_master(cl):
    got = master_users(cl, username="tarvoalice", uid=4801, password="$6$salt$abcdefgh", ssh_key=ODD_KEY)
    assert sorted(got) == sorted(h.name for h in cl.hosts)
    for h in cl.hosts:
        assert got[h.name]["exit_code"] == 0, got[h.name]
        assert passwd(h, "tarvoalice")[2:4] == ["4801", "4801"]
        assert h.sh("cat /home/tarvoalice/.ssh/authorized_keys") == ODD_KEY + "\n"
        assert h.sh("stat -c '%a %U' /home/tarvoalice/.ssh /home/tarvoalice/.ssh/authorized_keys").split("\n")[:2] \
            == ["700 tarvoalice", "600 tarvoalice"]
        assert "tarvoalice:$6$salt$abcdefgh:" in h.sh("cat /etc/shadow")
        assert h.run(["test", "-e", "/tmp/tarvo-pwned"], check=False).returncode != 0

    # root's key goes under /root.
    got = master_users(cl, username="root", uid=1, ssh_key="ssh-ed25519 AAAArootkey tarvo-root")
    for h in cl.hosts:
        assert got[h.name]["exit_code"] == 0, got[h.name]
        assert "ssh-ed25519 AAAArootkey tarvo-root\n" in h.sh("cat /root/.ssh/authorized_keys")
        assert h.run(["test", "-e", "/home/root"], check=False).returncode != 0

    # A user who links .ssh elsewhere on one host gets nothing written through it.
    linked = cl.hosts[1]
    linked.sh("mkdir -p /root/elsewhere && chmod 700 /root/elsewhere && rm -rf /home/tarvoalice/.ssh && "
              "ln -s /root/elsewhere /home/tarvoalice/.ssh")
    got = master_users(cl, username="tarvoalice", uid=4801, ssh_key="ssh-ed25519 AAAAsecond")
    assert got[linked.name]["exit_code"] == 1
    assert "SSH key not written" in got[linked.name]["stderr"]
    assert linked.sh("ls -A /root/elsewhere; stat -c '%a %U' /root/elsewhere") == "700 root\n"
    for h in cl.hosts:
        if h is not linked:
            assert got[h.name]["exit_code"] == 0
            assert h.sh("cat /home/tarvoalice/.ssh/authorized_keys") == ODD_KEY + "\nssh-ed25519 AAAAsecond\n"

    # Names the agent refuses never reach a host.
    r = cl.api("POST", "/api/v1/cluster/users", {"username": "-x", "uid": 4802})
    assert (r.status_code, r.text) == (400, "Invalid username or UID\n")


# The user's own process: swaps ~/.ssh with a link to root's .ssh as fast as it can,
# for at most the given seconds.
SWAPPER = """
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = sys.argv[1].encode(), sys.argv[2].encode()
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
"""

ROOT_SSH_FACTS = ("stat -c '%n %a %u %g %s %i' /root/.ssh /root/.ssh/authorized_keys && "
                  "sha256sum /root/.ssh/authorized_keys")


def test_user_sync_cannot_be_raced_into_roots_keys(cl):
    """A local user swaps ~/.ssh with a link to /root/.ssh in a loop while the master
    syncs that user's key again and again: root's keys never change, the user's do."""
    m = cl.master()
    h = next(x for x in cl.hosts if x is not m)
    user, home = "tarvorace", "/home/tarvorace"
    h.sh(f"useradd -u 4821 -m -s /bin/bash {user} && "
         f"runuser -u {user} -- sh -c 'mkdir -m 700 {home}/.ssh && ln -s /root/.ssh {home}/swap' && "
         "mkdir -p /root/.ssh && chmod 700 /root/.ssh && "
         "{ test -s /root/.ssh/authorized_keys || echo 'ssh-ed25519 AAAAroots-own' >> /root/.ssh/authorized_keys; }")
    before = h.sh(ROOT_SSH_FACTS)
    h.path("/run/tarvo-swapper.py").write_text(SWAPPER)
    swapper = h.start_daemon("swapper", ["runuser", "-u", user, "--", "python3", "/run/tarvo-swapper.py",
                                         f"{home}/.ssh", f"{home}/swap", "120"])
    outcomes = {"written": 0, "link seen": 0, "refused": 0}
    t0 = time.monotonic()
    try:
        syncs = 0
        while syncs < 300 and time.monotonic() - t0 < 60:
            got = master_users(cl, username=user, uid=4821, ssh_key=f"ssh-ed25519 AAAArace{syncs} {user}")
            syncs += 1
            r = got[h.name]
            if r["exit_code"] == 0:
                outcomes["written"] += 1
            elif "SSH key not written" in r["stderr"]:
                outcomes["link seen"] += 1
            else:
                # A step met the link: the kernel refused the user (or a tool saw the swap).
                assert r["exit_code"] != 0 and r["stderr"], r
                outcomes["refused"] += 1
            for other in cl.hosts:
                if other is not h:
                    assert got[other.name]["exit_code"] == 0, got[other.name]
        assert h.alive(swapper), "the swapping process ended early"
    finally:
        h.stop_daemon("swapper")
    took = time.monotonic() - t0
    clmod.report(f"user sync race: {syncs} syncs in {took:.1f} s while ~/.ssh was swapped: {outcomes}")

    assert h.sh(ROOT_SSH_FACTS) == before
    assert "AAAArace" not in h.sh("cat /root/.ssh/authorized_keys")
    # The real directory is under one of the two names, whichever the last swap left.
    own = h.sh(f"find {home} -maxdepth 2 -type f -name authorized_keys -exec cat {{}} +")
    assert "AAAArace" in own
    assert syncs >= 100 and outcomes["written"] > 0, outcomes
    # The writes themselves met the link: the kernel, not the check, kept root's files.
    assert outcomes["refused"] > 0, outcomes


def test_user_sync_with_tarvocmd(cl):
    here = cl.hosts[0]
    here.sh("getent group wheel >/dev/null || groupadd wheel; "
            "useradd -u 4811 -m -s /bin/bash -G wheel tarvowheel; "
            "useradd -u 4812 -m -s /bin/bash wheeler; "
            "echo 'tarvowheel:$6$wsalt$wheelhash' | chpasswd -e; "
            "mkdir -p /home/wheeler/.ssh; "
            f"printf '%s\\n' {tbmod._shq(ODD_KEY)} > /home/wheeler/.ssh/authorized_keys; "
            "chown -R wheeler:wheeler /home/wheeler/.ssh")

    p = tarvocmd(cl, here, "syncuser", "tarvowheel")
    assert p.returncode == 0, p.stderr
    assert "[TARVOCMD] Generating automated SSH key pair for 'tarvowheel'...\n" in p.stdout
    assert "(UID: 4811, Sudoer: true) across 3 cluster nodes...\n" in p.stdout
    for h in cl.hosts:
        assert f" -> Node [{h.name}]: SUCCESS\n" in p.stdout
    pub = here.sh("cat /home/tarvowheel/.ssh/id_rsa.pub").strip()
    assert pub.startswith("ssh-rsa ")
    assert here.sh("ssh-keygen -l -f /home/tarvowheel/.ssh/id_rsa.pub").startswith("4096 ")
    for h in cl.hosts:
        assert passwd(h, "tarvowheel")[2] == "4811"
        assert h.sh("head -n1 /home/tarvowheel/.ssh/authorized_keys").strip() == pub
        assert "tarvowheel:$6$wsalt$wheelhash:" in h.sh("cat /etc/shadow")
        assert GRANTED in sudo_rights(h, "tarvowheel"), h.name

    p = tarvocmd(cl, here, "syncuser", "wheeler")
    assert p.returncode == 0, p.stderr
    assert "(UID: 4812, Sudoer: false)" in p.stdout
    for h in cl.hosts:
        assert passwd(h, "wheeler")[2] == "4812"
        assert GRANTED not in sudo_rights(h, "wheeler"), h.name
        # The first authorized key, quote and semicolon included, stored as it was.
        assert h.sh("head -n1 /home/wheeler/.ssh/authorized_keys") == ODD_KEY + "\n"
    assert here.run(["test", "-e", "/tmp/tarvo-pwned"], check=False).returncode != 0

    p = tarvocmd(cl, here, "syncuser", "tarvo-nobody")
    assert (p.returncode, p.stderr) == (1, "Error: local user 'tarvo-nobody' does not exist: exit status 1\n")


def test_dead_host_last(cl):
    """Runs last in the module: the host stays down."""
    m = cl.master()
    dead = next(h for h in cl.hosts if h is not m and h is not cl.hosts[0])
    cl.tb.crash(dead)
    got = by_node(master_exec(cl, "echo alive"))
    assert got[dead.name][0] == -1 and got[dead.name][1], got
    assert all(v == (0, "", "alive") for k, v in got.items() if k != dead.name), got

    p = tarvocmd(cl, cl.hosts[0], "exec", "echo", "alive")
    assert p.returncode == 0
    from_cmd = parse_exec(p.stdout)
    assert {k: v for k, v in from_cmd.items() if k != dead.name} == \
        {k: v for k, v in got.items() if k != dead.name}
    assert from_cmd[dead.name][0] == -1 and from_cmd[dead.name][1]
    p = tarvocmd(cl, cl.hosts[0], "syncuser", "tarvowheel")
    assert f" -> Node [{dead.name}]: FAILED (" in p.stdout

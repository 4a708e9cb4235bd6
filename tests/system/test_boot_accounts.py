"""User sync and command execution with the real account tools, inside the agent's
overlays on /etc, /home and /root so the machine's accounts never change."""

import json
import os
import signal
import threading
from pathlib import Path

from bootagent import boot_agent, boot_certs, children, gone, wait_for  # noqa: F401 (fixtures)

PLAIN = {"require_tls": False}
OK = '{"status": "success", "message": "user synchronized securely"}'
KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGtestkeytestkeytestkeytestkeytestkeytestke test@tarvo"


def sync(agent, **payload):
    return agent.request("/users/sync", method="POST", body=json.dumps(payload))


def passwd_entry(agent, user):
    for line in agent.read("/etc/passwd").decode().splitlines():
        if line.split(":")[0] == user:
            return line.split(":")
    return None


def sudo_rights(agent, user):
    """What the real sudo grants the user, as `sudo -l` lists it."""
    return agent.sh(f"sudo -n -l -U '{user}' 2>&1", check=False)


GRANTED = "(ALL : ALL) NOPASSWD: ALL"


def test_user_sync(boot_agent):
    a = boot_agent(config=PLAIN).start()

    # A new user gets the uid, home, shell, password hash, key and sudo rule.
    r = sync(a, username="tarvotest", uid=4711, password="$6$salt$abcdefgh", ssh_key=KEY, is_sudoer=True)
    assert (r.status, r.text, r.headers["content-type"]) == (200, OK, "application/json")
    entry = passwd_entry(a, "tarvotest")
    assert entry[2:4] == ["4711", "4711"] and entry[5:] == ["/home/tarvotest", "/bin/bash"]
    assert "tarvotest:$6$salt$abcdefgh:" in a.read("/etc/shadow").decode()
    assert a.read("/home/tarvotest/.ssh/authorized_keys") == (KEY + "\n").encode()
    assert a.sh("stat -c '%a %u:%g' /home/tarvotest/.ssh /home/tarvotest/.ssh/authorized_keys").split("\n")[:2] == [
        "700 4711:4711", "600 4711:4711"]
    drop = "/etc/sudoers.d/tarvo-tarvotest"
    assert a.read(drop) == b"tarvotest ALL=(ALL:ALL) NOPASSWD: ALL\n"
    assert a.sh(f"stat -c %a {drop}").strip() == "440"
    a.sh(f"visudo -cf {drop}")
    assert not any(n.startswith("tarvo-tarvotest.") for n in a.sh("ls -a /etc/sudoers.d").split())
    assert GRANTED in sudo_rights(a, "tarvotest")

    # Again with another uid and the key inside a longer line: nothing changes, nothing is appended.
    a.sh("sed -i 's/^/no-pty /' /home/tarvotest/.ssh/authorized_keys")
    before = a.read("/home/tarvotest/.ssh/authorized_keys")
    r = sync(a, username="tarvotest", uid=4712, ssh_key=KEY, is_sudoer=True)
    assert r.status == 200
    assert passwd_entry(a, "tarvotest")[2] == "4711"
    assert a.read("/home/tarvotest/.ssh/authorized_keys") == before
    # The key directory stays the account's own, whatever uid the request carried.
    assert a.sh("stat -c '%u:%g' /home/tarvotest/.ssh /home/tarvotest/.ssh/authorized_keys").split() == [
        "4711:4711", "4711:4711"]

    # is_sudoer false removes the drop-in file and only that.
    r = sync(a, username="tarvotest", uid=4711, is_sudoer=False)
    assert r.status == 200
    assert a.read(drop) is None
    assert GRANTED not in sudo_rights(a, "tarvotest")

    # root's key goes under /root.
    r = sync(a, username="root", uid=1, ssh_key=KEY)
    assert r.status == 200
    assert KEY in a.read("/root/.ssh/authorized_keys").decode()
    assert a.read("/home/root/.ssh/authorized_keys") is None
    assert a.sh("stat -c '%u:%g' /root/.ssh /root/.ssh/authorized_keys").split() == ["0:0", "0:0"]


def test_sudo_grants_take_effect_for_every_valid_name(boot_agent):
    # sudo skips drop-in files with a dot in their name; the grant must still work.
    a = boot_agent(config=PLAIN).start()
    for i, user in enumerate(["tarvo.dot", "tarvo.a.b", "tarvo_dot"]):
        assert sync(a, username=user, uid=5100 + i, is_sudoer=True).status == 200
    for user in ["tarvo.dot", "tarvo.a.b", "tarvo_dot"]:
        assert GRANTED in sudo_rights(a, user), user
    assert "." not in "".join(n for n in a.sh("ls /etc/sudoers.d").split() if n.startswith("tarvo-"))
    # Revoking one name leaves the others' grants alone.
    assert sync(a, username="tarvo.dot", uid=5100, is_sudoer=False).status == 200
    assert GRANTED not in sudo_rights(a, "tarvo.dot")
    assert GRANTED in sudo_rights(a, "tarvo_dot")
    assert GRANTED in sudo_rights(a, "tarvo.a.b")


def test_user_sync_refusals(boot_agent):
    a = boot_agent(config=PLAIN).start()
    for payload, status, text in (
            (dict(username="tarvobad", uid=4800, password="$6$a\nroot:$6$b"), 400,
             "Invalid password hash: line breaks are not allowed\n"),
            (dict(username="", uid=4800), 400, "Invalid username or UID\n"),
            (dict(username="tarvobad", uid=0), 400, "Invalid username or UID\n"),
            (dict(username="../etc", uid=4800), 400, "Invalid username or UID\n"),
            (dict(username="tarvobad", uid=1), 500, None)):  # uid 1 (daemon) is taken
        r = sync(a, **payload)
        assert r.status == status, payload
        if text:
            assert r.text == text
        else:
            assert r.text.startswith("Failed to create user: exit status 4 - useradd: UID 1 is not unique")
    assert passwd_entry(a, "tarvobad") is None
    r = a.request("/users/sync", method="GET")
    assert (r.status, r.text) == (405, "Method Not Allowed\n")
    r = a.request("/users/sync", method="POST", body="{")
    assert (r.status, r.text) == (400, "Bad Request\n")


def test_concurrent_sudo_syncs_of_one_user(boot_agent):
    a = boot_agent(config=PLAIN).start()
    assert sync(a, username="tarvoconc", uid=4900).status == 200
    results = []

    def one():
        results.append(sync(a, username="tarvoconc", uid=4900, is_sudoer=True).status)

    threads = [threading.Thread(target=one) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * 8
    assert a.sh("ls -a /etc/sudoers.d | grep tarvo").split() == ["tarvo-tarvoconc"]
    assert a.read("/etc/sudoers.d/tarvo-tarvoconc") == b"tarvoconc ALL=(ALL:ALL) NOPASSWD: ALL\n"
    assert "[ERROR]" not in a.log()


def exec_(agent, command, method="POST"):
    return agent.request("/cluster/exec", method=method, body=json.dumps({"command": command}))


def test_cluster_exec(boot_agent):
    a = boot_agent(config=PLAIN).start()
    r = exec_(a, "echo out; echo err >&2; exit 2")
    assert (r.status, r.headers["content-type"]) == (200, "application/json")
    assert r.text == '{"exit_code":2,"stderr":"err\\n","stdout":"out\\n"}\n'

    r = exec_(a, "printf 'a<b>&'; kill -9 $$")
    assert r.json() == {"exit_code": -1, "stderr": "", "stdout": "a<b>&"}
    assert "\\u003cb\\u003e\\u0026" in r.text

    r = exec_(a, r"printf 'ok\xff\xfe!'")
    assert r.json()["stdout"] == "ok\ufffd\ufffd!"

    # No standard input: a reader sees end of file at once.
    assert exec_(a, "cat; echo done").json()["stdout"] == "done\n"

    assert (exec_(a, "true", method="GET").status, exec_(a, "true", method="GET").text) == (405, "Method Not Allowed\n")
    r = exec_(a, "")
    assert (r.status, r.text) == (400, "Bad Request\n")
    r = a.request("/cluster/exec", method="POST", body="not json")
    assert (r.status, r.text) == (400, "Bad Request\n")


def test_cluster_exec_leaves_no_socket_to_what_outlives_the_agent(boot_agent):
    a = boot_agent(config=PLAIN).start(apart=True)
    # Detached and off the answer's pipes, so it outlives both the request and the agent.
    r = exec_(a, "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!")
    assert r.json()["exit_code"] == 0
    ns_pid = int(r.json()["stdout"])
    # Orphaned, it now belongs to the namespace's first process.
    sleep_pid = wait_for(lambda: next((p for p in children(a.pid)
                                       if Path(f"/proc/{p}/cmdline").read_bytes() == b"sleep\x0060\x00"), 0),
                         10, "the detached sleep")
    try:
        status = Path(f"/proc/{sleep_pid}/status").read_text()
        assert f"NSpid:\t{sleep_pid}\t{ns_pid}\n" in status
        # sleep opens and closes files of its own as it starts (its locale): wait for it to
        # settle. What the agent leaked to it would stay.
        expected = {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}  # no socket, no log, nothing else
        held = {}

        def settled():
            nonlocal held
            held = {}
            for fd in os.listdir(f"/proc/{sleep_pid}/fd"):
                try:
                    held[fd] = os.readlink(f"/proc/{sleep_pid}/fd/{fd}")
                except FileNotFoundError:
                    return False
            return held == expected
        try:
            wait_for(settled, 5, "the sleep's descriptors")
        except AssertionError:
            pass  # the assertion below shows what it holds
        assert held == expected

        os.kill(a.agent_pid, signal.SIGKILL)
        wait_for(lambda: gone(a.agent_pid), 10, "agent killed")
        assert not gone(sleep_pid)
        a.respawn()  # binds 8082 again while the sleep still runs
        assert "Address already in use" not in a.log()
        r = exec_(a, "echo again")
        assert (r.status, r.json()["stdout"]) == (200, "again\n")
    finally:
        os.kill(sleep_pid, signal.SIGKILL)
    wait_for(lambda: gone(sleep_pid), 10, "sleep killed")

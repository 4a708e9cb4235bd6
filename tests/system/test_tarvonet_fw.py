"""tarvonet's firewall commands on real iptables, nft and legacy backends, each run in
fresh network namespaces: the rules each command leaves, traffic between namespaces, and
the rules file loaded again by the tool and by the boot agent."""

import os
import re

import pytest

import netsandbox as ns
from bootagent import BootAgent

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

BACKENDS = ["nft", "legacy"]
RULES = "/etc/tarvo/iptables.rules"

BASE_INPUT = [
    "-A INPUT -i lo -j ACCEPT",
    "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
    "-A INPUT -p tcp -m multiport --dports 49152:49251 -j ACCEPT",
    "-A INPUT -p tcp -m multiport --dports 24008 -j ACCEPT",
    "-A INPUT -p tcp -m multiport --dports 24007 -j ACCEPT",
    "-A INPUT -p tcp -m multiport --dports 111 -j ACCEPT",
    "-A INPUT -p udp -m udp --dport 111 -j ACCEPT",
    "-A INPUT -p tcp -m tcp --dport 9090 -j ACCEPT",
    "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT",
]


def normalized(save_output: str) -> str:
    """iptables-save output without its dated comments and packet counters, its tables
    in name order (the legacy backend lists them in the order they were loaded)."""
    blocks, cur = [], []
    for line in save_output.splitlines():
        if not line or line.startswith("#"):
            continue
        if line.startswith("*"):
            cur = []
            blocks.append(cur)
        cur.append(re.sub(r"\[\d+:\d+\]", "[0:0]", line))
    return "".join(l + "\n" for b in sorted(blocks) for l in b)


def tables(save_output: str) -> dict:
    """Table -> {"policies": {chain: policy}, "rules": [lines]}."""
    out, cur = {}, None
    for line in save_output.splitlines():
        if line.startswith("*"):
            cur = out.setdefault(line[1:], {"policies": {}, "rules": []})
        elif line.startswith(":"):
            chain, policy = line[1:].split()[:2]
            cur["policies"][chain] = policy
        elif line.startswith("-A "):
            cur["rules"].append(line)
    return out


def chain(t: dict, table: str, name: str) -> list:
    return [r for r in t.get(table, {"rules": []})["rules"] if r.split()[1] == name]


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


def test_rules_after_each_command(backend):
    with ns.Sandbox("fwhost", legacy=backend == "legacy") as h:
        assert backend in h.run(["iptables", "-V"]).stdout.replace("nf_tables", "nft")

        def step(*args, expect_input=None, expect_forward=None, policies=None):
            r = h.tool("fw", *args)
            live = h.run(["iptables-save"]).stdout
            # The rules file is the live state, libvirt's tables and all.
            assert normalized(h.etc_file(RULES).read_text()) == normalized(live)
            t = tables(live)
            if expect_input is not None:
                assert chain(t, "filter", "INPUT") == expect_input
            if expect_forward is not None:
                assert chain(t, "filter", "FORWARD") == expect_forward
            if policies is not None:
                assert t["filter"]["policies"] == policies
            return r, t

        r, _ = step("enable", expect_input=BASE_INPUT, expect_forward=[],
                    policies={"INPUT": "DROP", "FORWARD": "DROP", "OUTPUT": "ACCEPT"})
        assert "[OK] Host blindato (Regole inserite in cima alla catena).\n" in r.stdout

        allow = "-A INPUT -p tcp -m tcp --dport 8080 -j ACCEPT"
        r, _ = step("allow", "8080/tcp", expect_input=[allow] + BASE_INPUT)
        assert r.stdout.startswith("[WARNING] Porta 8080/tcp aperta a TUTTI gli indirizzi.\n")

        block = "-A INPUT -s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j DROP"
        step("block", "22/tcp", "10.0.0.0/8", expect_input=[block, allow] + BASE_INPUT)

        dnat = "-A PREROUTING -p tcp -m tcp --dport 8443 -j DNAT --to-destination 192.168.122.10:443"
        fwd = "-A FORWARD -d 192.168.122.10/32 -p tcp -m tcp --dport 443 -j ACCEPT"
        _, t = step("forward", "8443", "192.168.122.10:443", expect_forward=[fwd])
        assert chain(t, "nat", "PREROUTING") == [dnat]
        # A destination without a port: the DNAT rule only.
        _, t = step("forward", "8444", "192.168.122.11", expect_forward=[fwd])
        assert chain(t, "nat", "PREROUTING")[0] == \
            "-A PREROUTING -p tcp -m tcp --dport 8444 -j DNAT --to-destination 192.168.122.11"

        secure_input = ["-A INPUT ! -i eth0 -j ACCEPT",
                        "-A INPUT -i eth0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                        "-A INPUT -i eth0 -j DROP"]
        secure_forward = ["-A FORWARD ! -i eth0 -j ACCEPT",
                          "-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"]
        r, _ = step("secure", "eth0", expect_input=secure_input + BASE_INPUT + [block, allow] + BASE_INPUT,
                    expect_forward=secure_forward + [fwd])
        assert "[OK] Modalità NAT attiva. Hypervisor totalmente invisibile su eth0.\n" in r.stdout
        assert h.run(["sysctl", "-n", "net.ipv4.ip_forward"]).stdout.strip() == "1"

        # Nothing above was removed: a second enable stacks another copy of the base rules.
        step("enable", expect_input=BASE_INPUT + secure_input + BASE_INPUT + [block, allow] + BASE_INPUT)

        # Status changes nothing and does not save.
        before = h.etc_file(RULES).read_text()
        r = h.tool("fw", "status")
        assert "Chain INPUT (policy DROP" in r.stdout
        assert h.etc_file(RULES).read_text() == before

        r, t = step("disable", expect_input=[], expect_forward=[],
                    policies={"INPUT": "ACCEPT", "FORWARD": "ACCEPT", "OUTPUT": "ACCEPT"})
        assert len(chain(t, "nat", "PREROUTING")) == 2  # the NAT table stays


def test_traffic_between_namespaces(backend):
    legacy = backend == "legacy"
    with ns.Sandbox("fwhost", legacy=legacy) as h, ns.Sandbox("client", legacy=legacy) as c, \
            ns.Sandbox("vm", legacy=legacy) as vm:
        ns.link(h, "eth0", "10.99.1.1/24", c, "eth0", "10.99.1.2/24")
        ns.link(h, "eth1", "10.99.2.1/24", vm, "eth0", "10.99.2.2/24")
        vm.run(["ip", "route", "add", "default", "via", "10.99.2.1"])
        h.start_listener("0.0.0.0", 22)
        h.start_listener("0.0.0.0", 8080)
        vm.start_listener("10.99.2.2", 80)
        assert c.reaches("10.99.1.1", 22) and c.reaches("10.99.1.1", 8080)

        h.tool("fw", "enable")
        assert c.reaches("10.99.1.1", 22)
        assert not c.reaches("10.99.1.1", 8080)
        h.tool("fw", "allow", "8080/tcp")
        assert c.reaches("10.99.1.1", 8080)
        h.tool("fw", "block", "8080/tcp", "10.99.1.2")
        assert not c.reaches("10.99.1.1", 8080)

        # The outside interface closed, the VM reached through a forwarded port only.
        h.tool("fw", "secure", "eth0")
        assert not c.reaches("10.99.1.1", 22)
        assert not c.reaches("10.99.1.1", 8443)
        h.tool("fw", "forward", "8443", "10.99.2.2:80")
        assert c.reaches("10.99.1.1", 8443)


def test_saved_rules_come_back_in_a_fresh_namespace(backend):
    legacy = backend == "legacy"
    with ns.Sandbox("fwhost", legacy=legacy) as h:
        h.tool("fw", "enable")
        h.tool("fw", "allow", "8082/tcp", "10.77.0.0/24")
        h.tool("fw", "forward", "8443", "192.168.122.10:443")
        h.tool("fw", "secure", "eth9")
        saved = h.etc_file(RULES).read_text()
        expected = normalized(h.run(["iptables-save"]).stdout)
        assert "-A INPUT -s 10.77.0.0/24 -p tcp -m tcp --dport 8082 -j ACCEPT" in saved
        assert os.stat(h.etc_file(RULES)).st_mode & 0o777 == 0o644

    # The tool's own restore.
    with ns.Sandbox("fresh", legacy=legacy) as f:
        f.etc_file(RULES).parent.mkdir(parents=True, exist_ok=True)
        f.etc_file(RULES).write_text(saved)
        r = f.tool("fw", "restore")
        assert r.stdout == ("[TARVONET] Ripristino dello stato ibrido del firewall...\n"
                            "[OK] Firewall integrato caricato con successo.\n")
        assert normalized(f.run(["iptables-save"]).stdout) == expected

    # The boot agent's restore at start.
    agent = BootAgent(config={"require_auth": False, "require_tls": False}, token=None)
    try:
        if legacy:
            ns.use_legacy_iptables(agent.host_path("/etc/alternatives/x").parent.parent)
        agent.put(RULES, saved)
        agent.start()
        assert ("legacy" if legacy else "nf_tables") in agent.sh("iptables -V")
        assert "[OK] Regole di rete e firewall caricate." in agent.log_messages()
        assert normalized(agent.sh("iptables-save")) == expected
    finally:
        agent.stop()


def test_restore_without_file_applies_base_rules(backend):
    with ns.Sandbox("fwhost", legacy=backend == "legacy") as h:
        r = h.tool("fw", "restore")
        assert r.stdout.startswith("[TARVONET] Nessuna configurazione firewall trovata. Applico policy di default.\n"
                                   "[TARVONET] Costruzione regole in convivenza con Libvirt...\n")
        t = tables(h.run(["iptables-save"]).stdout)
        assert chain(t, "filter", "INPUT") == BASE_INPUT
        assert normalized(h.etc_file(RULES).read_text()) == normalized(h.run(["iptables-save"]).stdout)


def test_failed_iptables_call_fails_the_command(backend):
    with ns.Sandbox("fwhost", legacy=backend == "legacy") as h:
        # iptables refuses a protocol it does not know.
        r = h.tool("fw", "allow", "8080/nosuchproto", check=False)
        assert r.returncode == 1
        assert "[WARNING] Porta" not in r.stdout and "[OK]" not in r.stdout
        assert "nosuchproto" in r.stderr  # iptables' own message reaches the terminal

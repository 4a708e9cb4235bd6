"""tarvonet's interface listing and connection commands: the listing against veths made
with fixed values, and bridges, addresses, routes and ports through a real NetworkManager
in a network namespace of its own (no systemd, no udev)."""

import os
import shutil
import time

import pytest

import netsandbox as ns
from testbed import _wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

DASHES = "-" * 50 + "\n"

NM_CONF = """[main]
plugins=keyfile
auth-polkit=false
no-auto-default=*
"""

# Private state for NetworkManager and its system bus; /sys is already read-only, so it
# takes the devices as they are instead of waiting for udev.
NM_SETUP = """
mkdir -p /run/dbus
mount -t tmpfs tmpfs /etc/NetworkManager
mount -t tmpfs tmpfs /var/lib/NetworkManager
mkdir -p /etc/NetworkManager/system-connections /etc/NetworkManager/conf.d
cat > /etc/NetworkManager/NetworkManager.conf <<'EOF'
{conf}EOF
dbus-daemon --system --fork
setsid NetworkManager --no-daemon </dev/null >/run/nm.log 2>&1 &
"""


def test_show_interfaces_from_the_kernel():
    with ns.Sandbox("ifaces") as h:
        h.sh("""
ip link add v-host address 02:00:00:aa:00:01 mtu 1450 type veth \
   peer name veth-fifteen-ch address 02:00:00:aa:00:02 mtu 9000
ip link set dev v-host addrgenmode none
ip addr add 10.97.0.1/24 dev v-host
ip addr add 10.97.1.1/16 dev v-host
ip addr add fd97::1/64 dev v-host nodad
ip link set v-host up
ip tuntap add tun7 mode tun
ip link set tun7 mtu 1280 up
""")
        r = h.tool("show", "interfaces")
        assert r.stderr == ""
        assert r.stdout == (
            "--- System Network Interfaces ---\n"
            "lo              Admin: UP   | Oper: UNKNOWN | MAC: Virtual/No MAC    | MTU: 65536\n"
            "                IP: 127.0.0.1/8\n"
            "                IP: ::1/128\n" + DASHES +
            "veth-fifteen-ch Admin: DOWN | Oper: DOWN    | MAC: 02:00:00:aa:00:02 | MTU: 9000\n" + DASHES +
            # Up, but its peer is down.
            "v-host          Admin: UP   | Oper: LOWERLAYERDOWN | MAC: 02:00:00:aa:00:01 | MTU: 1450\n"
            "                IP: 10.97.0.1/24\n"
            "                IP: 10.97.1.1/16\n"
            "                IP: fd97::1/64\n" + DASHES +
            # A tunnel has no hardware address.
            "tun7            Admin: UP   | Oper: DOWN    | MAC: Virtual/No MAC    | MTU: 1280\n" + DASHES)


@pytest.fixture(scope="module")
def nm():
    if not shutil.which("NetworkManager", path="/usr/sbin:/usr/bin:/sbin:/bin"):
        pytest.skip("NetworkManager is not installed")
    with ns.Sandbox("nmhost", ro_sys=True) as h:
        h.sh(NM_SETUP.format(conf=NM_CONF))
        deadline = time.monotonic() + 30
        while h.run(["nmcli", "-t", "-f", "RUNNING", "general"], check=False).stdout.strip() != "running":
            assert time.monotonic() < deadline, h.sh("cat /run/nm.log")
            time.sleep(0.1)
        yield h


def nmcli_field(h, field, con):
    return h.run(["nmcli", "-g", field, "con", "show", con]).stdout.strip()


def wait_until(pred, what, timeout=20):
    _wait_for(pred, timeout, 0.1, what, AssertionError)


def test_bridge_lifecycle_through_network_manager(nm):
    h = nm
    r = h.tool("add", "bridge", "br0")
    assert "Connection 'br0'" in r.stdout and "successfully added" in r.stdout
    assert nmcli_field(h, "bridge.stp", "br0") == "no"
    wait_until(lambda: h.run(["ip", "link", "show", "br0"], check=False).returncode == 0, "br0")
    assert "bridge forward_delay" in h.sh("ip -d link show br0")

    # Bringing the connection up again also applies its STP setting to the device.
    h.tool("set", "ip", "br0", "10.98.0.1/24")
    assert "stp_state 0" in h.sh("ip -d link show br0")
    assert "inet 10.98.0.1/24 " in h.sh("ip -4 -o addr show dev br0")
    assert nmcli_field(h, "ipv4.method", "br0") == "manual"

    # A veth with a connection of its own becomes a port of the bridge.
    h.sh("ip link add vethA type veth peer name vethB; ip link set vethB up")
    h.run(["nmcli", "con", "add", "type", "ethernet", "con-name", "vethA", "ifname", "vethA",
           "ipv4.method", "disabled", "ipv6.method", "disabled"])
    h.tool("attach", "vethA", "br0")
    wait_until(lambda: "master br0" in h.sh("bridge -o link show dev vethA"), "vethA in br0")

    r = h.tool("set", "gateway", "br0", "10.98.0.254")
    assert r.stdout == "" and r.stderr == ""  # silent steps only
    assert "default via 10.98.0.254 dev br0" in h.sh("ip route show default")

    r = h.tool("add", "route", "br0", "10.50.0.0/16", "10.98.0.253")
    assert r.stdout == "" and r.stderr == ""
    assert "10.50.0.0/16 via 10.98.0.253 dev br0" in h.sh("ip route show 10.50.0.0/16")
    assert "10.98.0.254" in nmcli_field(h, "ipv4.gateway", "br0")

    # Live on the device, and kept in the connection: NetworkManager 1.42 keeps a bridge's
    # MTU in its Ethernet setting (the bridge and VLAN tries fail, silently).
    r = h.tool("set", "mtu", "br0", "1400")
    assert r.returncode == 0 and r.stderr == ""
    assert " mtu 1400 " in h.sh("ip link show br0")
    assert nmcli_field(h, "802-3-ethernet.mtu", "br0") == "1400"

    r = h.tool("delete", "br0")
    assert "successfully deleted" in r.stdout
    wait_until(lambda: h.run(["ip", "link", "show", "br0"], check=False).returncode != 0, "br0 gone")
    assert h.run(["nmcli", "con", "show", "br0"], check=False).returncode != 0


def test_refused_and_failed_commands(nm):
    h = nm
    # A name nmcli would take for its keyword never reaches it.
    r = h.tool("add", "bridge", "id", check=False)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("[ERRORE] Nome di connessione/interfaccia \"id\" non valido")
    assert "id" not in h.run(["nmcli", "-g", "NAME", "con", "show"]).stdout.split()

    # nmcli's own error reaches the terminal and the exit status reports it.
    r = h.tool("set", "ip", "nosuch0", "10.0.0.1/24", check=False)
    assert r.returncode == 1
    assert "nosuch0" in r.stderr and "successfully" not in r.stdout

"""A Tarvo cluster on the testbed: real tarvo-pki, tarvo-boot and tarvo-guard in every
host, TLS and bearer tokens on (the defaults), mutual TLS on every link with the hosts'
own tarvo-pki certificates, short intervals."""

from __future__ import annotations

import json
import os
import signal
import time
from pathlib import Path

import testbed as tbmod
from testbed import Host, Testbed, TestbedError, UpDown, _wait_for

# Short intervals keep the suite quick; a cycle of the node main loop takes the sleep
# plus a one-second CPU sample plus the heartbeat.
FAST_CONFIG = {
    "worker_loop_interval_seconds": 2,
    "monitor_loop_interval_seconds": 2,
    "heartbeat_dead_threshold_seconds": 8,
    "migration_command_timeout_seconds": 90,
    "stuck_migration_timeout_seconds": 180,
    "auto_balance_cooldown_seconds": 5,
    # Hosts with one VM are emptied in green mode; hosts with two stay, so consolidation
    # of a small cluster settles instead of moving VMs back and forth.
    "green_mode_consolidation_threshold": 1,
    **tbmod.PLATFORM,
}

# Mutual TLS with the certificates tarvo-pki installs on every host: the master's API and
# every boot agent ask for a client certificate of the cluster CA, and each daemon
# presents its host certificate to the master (heartbeats) and to the agents (power).
PKI_DIR = "/etc/tarvo/pki"
MTLS_GUARD = {
    "api_tls_client_ca_file": f"{PKI_DIR}/ca.crt",
    "boot_agent_client_cert_file": f"{PKI_DIR}/boot.crt",
    "boot_agent_client_key_file": f"{PKI_DIR}/boot.key",
}
MTLS_BOOT = {"tls_client_ca_file": f"{PKI_DIR}/ca.crt"}

# Every host seems to have 4 GiB; different use makes placement choices predictable.
MEMORY = {"node1": (4096, 1200), "node2": (4096, 1600), "node3": (4096, 2000),
          "node4": (4096, 2400)}


# Measured figures of the end-to-end scenarios, printed at the end of the pytest run.
FIGURES: list[str] = []


def report(line: str) -> None:
    FIGURES.append(line)
    print(line)


def bin_dir() -> Path:
    return tbmod.BIN.resolve()


def missing_programs(names=("tarvo-guard", "tarvo-boot", "tarvo-pki")) -> list[str]:
    return [n for n in names if not os.access(bin_dir() / n, os.X_OK)]


class Cluster(UpDown):
    def __init__(self, n_hosts: int = 3, config: dict | None = None,
                 base: str | None = None, with_ip_in_certs: bool = True,
                 ca_cache: str | Path | None = None, demo: bool = False, mtls: bool = True,
                 faultfs: bool = False):
        # faultfs: every host sees /VMSTORE through its own fault layer (Testbed).
        self.tb = Testbed(n_hosts, prefix="node", base=base, memory=MEMORY, demo=demo, faultfs=faultfs)
        self.config = dict(FAST_CONFIG, **(config or {}))
        self.bin = bin_dir()
        self.with_ip_in_certs = with_ip_in_certs
        # A 4096-bit CA key takes a while to make; clusters of one test run may share one.
        self.ca_cache = Path(ca_cache) if ca_cache else None
        self.timings: dict[str, float] = {}
        self.mtls = mtls

    @property
    def hosts(self) -> list[Host]:
        return self.tb.hosts

    # ---- bring-up --------------------------------------------------------------------
    def up(self, wait: bool = True):
        t0 = time.monotonic()
        self.tb.up()
        self.setup_pki()
        for h in self.hosts:
            self.write_guard_config(h)
            self.write_boot_config(h)
        self.timings["pki"] = time.monotonic() - t0
        for h in self.hosts:
            self.start_boot(h)
        for h in self.hosts:
            self.start_guard(h)
        if wait:
            self.wait_for_master()
            self.wait_heartbeats(self.hosts)
        self.timings["bring_up"] = time.monotonic() - t0

    def down(self):
        self.tb.down()

    def pki(self, h: Host, *args, check=True):
        return h.run([str(self.bin / "tarvo-pki"), *args], check=check)

    def setup_pki(self):
        first = self.hosts[0]
        pki = self.tb.shared / ".pki"
        if self.ca_cache and (self.ca_cache / "ca.key").exists():
            pki.mkdir(mode=0o700)
            for f, mode in (("ca.crt", 0o644), ("ca.key", 0o600)):
                tbmod._write(pki / f, (self.ca_cache / f).read_text(), mode)
        else:
            self.pki(first, "ca")
            if self.ca_cache:
                self.ca_cache.mkdir(mode=0o700, parents=True, exist_ok=True)
                for f, mode in (("ca.crt", 0o644), ("ca.key", 0o600)):
                    tbmod._write(self.ca_cache / f, (pki / f).read_text(), mode)
        self.tb._parallel(lambda h: self.issue_cert(h, self.with_ip_in_certs))
        others = ",".join(h.name for h in self.hosts[1:])
        to = ["--to", others] if others else []
        self.pki(first, "token", *to)
        self.pki(first, "api-token", *to)
        for h in self.hosts:
            for f in ("boot.token", "guard-api.token"):
                if not h.path(f"/etc/tarvo/{f}").exists():
                    raise TestbedError(f"{f} did not reach {h.name}")
        # The test's own client certificate: the first host's, made by tarvo-pki, kept
        # aside so that reissuing that host's certificate later does not change it.
        client = self.tb.base / "client"
        client.mkdir(mode=0o700, exist_ok=True)
        for f, mode in (("boot.crt", 0o644), ("boot.key", 0o600)):
            tbmod._write(client / f, first.path(f"{PKI_DIR}/{f}").read_text(), mode)

    def issue_cert(self, h: Host, with_ip: bool = True):
        self.pki(h, "node", h.name, *([h.addr] if with_ip else []))

    def write_guard_config(self, h: Host, **overrides):
        cfg = dict(self.config, management_ip=h.addr)
        if self.mtls:
            cfg.update(MTLS_GUARD)
        cfg.update(overrides)
        tbmod._write(h.path("/etc/tarvo/guard.json"), json.dumps(cfg, indent=2) + "\n")

    def write_boot_config(self, h: Host, **overrides):
        """The agent's settings: its defaults, plus mutual TLS when the cluster has it."""
        cfg = dict(MTLS_BOOT if self.mtls else {}, **overrides)
        path = h.path("/etc/tarvo/boot.json")
        if cfg:
            tbmod._write(path, json.dumps(cfg, indent=2) + "\n")
        elif path.exists():
            path.unlink()

    def start_boot(self, h: Host):
        h.start_daemon("boot", [str(self.bin / "tarvo-boot")])

    def start_guard(self, h: Host):
        h.start_daemon("guard", [str(self.bin / "tarvo-guard")])

    def restart_host_services(self, h: Host):
        """After a reboot: the agent and the daemon start again, as at boot."""
        self.start_boot(h)
        self.start_guard(h)

    # ---- cluster state ---------------------------------------------------------------
    def state(self) -> dict:
        try:
            return json.loads((self.tb.shared / "tarvo-state.json").read_text())
        except (OSError, ValueError):
            return {}

    def master(self) -> Host | None:
        name = self.state().get("master_node")
        return next((h for h in self.hosts if h.name == name), None)

    def wait_for_master(self, exclude: str | None = None, timeout: float = 60) -> Host:
        def found():
            st = self.state()
            name = st.get("master_node")
            if not name or name == exclude:
                return None
            h = self.tb.host(name)
            return h if st.get("master_ip") == h.addr else None
        return _wait_for(found, timeout, 0.05, "a master")

    def wait_heartbeats(self, hosts, after: float | None = None, timeout: float = 60):
        """Waits until every host has a heartbeat in the state newer than `after`."""
        after = time.time() if after is None else after

        def fresh():
            nodes = self.state().get("nodes") or {}
            return all(nodes.get(h.name, {}).get("last_heartbeat", 0) >= int(after)
                       for h in hosts)
        _wait_for(fresh, timeout, 0.1, f"heartbeats of {[h.name for h in hosts]}")

    def wait_state(self, predicate, timeout: float, what: str):
        def ok():
            st = self.state()
            return st if st and predicate(st) else None
        return _wait_for(ok, timeout, 0.1, what)

    def vm(self, name: str) -> tuple[str, dict]:
        for uuid, rec in (self.state().get("vms") or {}).items():
            if rec.get("name") == name:
                return uuid, rec
        raise KeyError(name)

    def vm_uuid(self, name: str) -> str:
        return self.vm(name)[0]

    def settled(self, st: dict) -> bool:
        """No order in flight and every VM reported running. A heartbeat whose domain list
        was taken while an incoming migration was finishing reports the VM paused, and a
        paused VM is neither evacuated nor failed over: the next heartbeat sets it right."""
        return all(not r.get("pending_action") and not r.get("target_host_id")
                   and r.get("state") == 1
                   for r in (st.get("vms") or {}).values())

    # ---- clients ---------------------------------------------------------------------
    def ca_file(self) -> str:
        return str(self.tb.shared / ".pki" / "ca.crt")

    def client_cert(self) -> tuple[str, str] | None:
        """The certificate and key the test presents, or None without mutual TLS."""
        if not self.mtls:
            return None
        client = self.tb.base / "client"
        return str(client / "boot.crt"), str(client / "boot.key")

    def token(self, which: str = "guard-api") -> str:
        return self.hosts[0].path(f"/etc/tarvo/{which}.token").read_text().strip()

    def api(self, method: str, path: str, body=None, token: str | None = None,
            host: Host | None = None, **kw):
        """A request to the master's REST API from the switch namespace."""
        host = host or self.master()
        if host is None:
            raise TestbedError("no master")
        headers = kw.pop("headers", {})
        tok = self.token() if token is None else token
        if tok != "":
            headers["Authorization"] = f"Bearer {tok}"
        data = None if body is None else json.dumps(body)
        if data is not None:
            headers["Content-Type"] = "application/json"
        kw.setdefault("verify", self.ca_file())
        kw.setdefault("cert", self.client_cert())
        return self.tb.http(method, f"https://{host.addr}:8080{path}", data=data,
                            headers=headers, **kw)

    def boot_api(self, h: Host, path: str, token: str | None = None, method="GET", **kw):
        headers = kw.pop("headers", {})
        tok = self.token("boot") if token is None else token
        if tok != "":
            headers["Authorization"] = f"Bearer {tok}"
        kw.setdefault("verify", self.ca_file())
        kw.setdefault("cert", self.client_cert())
        return self.tb.http(method, f"https://{h.addr}:8082{path}", headers=headers, **kw)

    # ---- logs ------------------------------------------------------------------------
    def guard_log(self, h: Host) -> str:
        try:
            return h.path("/var/log/tarvo-hv/tarvo-guard.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def diagnostics(self, lines: int = 60) -> str:
        """The state file and the tail of every host's daemon log, for a failed test."""
        st = self.state()
        out = [f"master {st.get('master_node')} ({st.get('master_ip')}), mode {st.get('mode')!r}, "
               f"cluster maintenance {st.get('cluster_maintenance_mode')}, now {int(time.time())}"]
        for name, n in sorted((st.get("nodes") or {}).items()):
            out.append(f"node {name}: last_heartbeat {n.get('last_heartbeat')} power {n.get('power_state')} "
                       f"maintenance {n.get('maintenance_mode', False)} resources {n.get('resources')}")
        for uuid, vm in sorted((st.get("vms") or {}).items()):
            out.append(f"vm {vm.get('name')} {uuid}: " + json.dumps(vm, sort_keys=True))
        for h in self.hosts:
            out.append(f"---- {h.name} ({'up' if h.up else 'down'}) tarvo-guard.log")
            out += self.guard_log(h).splitlines()[-lines:]
        return "\n".join(out)

    def boot_log(self, h: Host) -> str:
        try:
            return h.path("/var/log/tarvo-boot.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, h: Host, text: str, timeout: float = 30, log: str = "guard",
                 start: int = 0) -> str:
        read = self.guard_log if log == "guard" else self.boot_log
        return _wait_for(lambda: text in read(h)[start:] and read(h), timeout, 0.1,
                         f"{text!r} in {h.name}'s {log} log")

    # ---- VMs -------------------------------------------------------------------------
    def create_vm(self, name: str, h: Host, timeout: float = 60, disk: str | None = None) -> str:
        """Defines a tiny VM on a host and starts it there; the host's next heartbeat
        makes it part of the cluster."""
        uuid = self.tb.write_domain_xml(name, disk=disk)
        h.define_and_start(name)
        self.wait_state(lambda st: (st.get("vms") or {}).get(uuid, {}).get("host_id") == h.name
                        and st["vms"][uuid].get("state") == 1, timeout, f"{name} in the state")
        return uuid

    def kill_guard(self, h: Host, sig=signal.SIGKILL):
        pid = h.daemons.get("guard")
        h.signal(pid, sig)
        _wait_for(lambda: not h.alive(pid), 30, 0.02, f"guard on {h.name} to exit")
        h.daemons.pop("guard", None)

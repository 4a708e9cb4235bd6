"""Bad input across the wire on a two-host cluster with mutual TLS on every link: wrong
tokens, clients without a certificate of the cluster CA, a worker that does not trust
the cluster CA, and a master certificate without its IP address all fail closed and
leave a trace in the logs; the hosts' own tarvo-pki certificates carry every link."""

import os
import subprocess
import time

import pytest
import requests

import cluster as clmod
import testbed as tbmod
from cluster import Cluster

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root"),
    pytest.mark.skipif(bool(clmod.missing_programs()),
                       reason=f"programs not built: {clmod.missing_programs()}"),
]

HEARTBEAT_WARNING = "[WORKER-WARNING] Heartbeat verso il master non inviato: "
QUIET = 4 * (clmod.FAST_CONFIG["worker_loop_interval_seconds"] + 1)  # several cycles


@pytest.fixture(scope="module")
def cl(ca_cache):
    tbmod.cleanup_stale()
    with Cluster(2, ca_cache=ca_cache) as c:
        yield c


def the_worker(cl):
    m = cl.master()
    return next(h for h in cl.hosts if h is not m)


def last_heartbeat(cl, h):
    return cl.state()["nodes"][h.name]["last_heartbeat"]


def assert_no_heartbeat_accepted(cl, hosts, seconds=QUIET):
    """Fail closed: no heartbeat of these hosts reaches the state for a few cycles."""
    time.sleep(2)  # a heartbeat already on the wire may still land
    before = {h.name: last_heartbeat(cl, h) for h in hosts}
    time.sleep(seconds)
    assert {h.name: last_heartbeat(cl, h) for h in hosts} == before


def restart_guard(cl, h):
    cl.kill_guard(h)
    cl.start_guard(h)


@pytest.mark.parametrize("header", [
    None,                                   # no header at all
    "Bearer " + "0" * 64,                   # a wrong token
    "bearer {token}",                       # the right token, scheme in lower case
    "Basic {token}",
])
def test_api_refuses_bad_tokens(cl, header):
    m = cl.master()
    token = cl.token()
    headers = {} if header is None else {"Authorization": header.format(token=token)}
    start = len(cl.guard_log(m))
    r = cl.api("POST", "/api/v1/heartbeat", None, token="", headers=headers)
    assert r.status_code == 401
    assert r.text == '{"error": "autenticazione richiesta"}\n'
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    cl.wait_log(m, "[SECURITY] Richiesta a /api/v1/heartbeat da 10.77.0.254:", 10, start=start)
    # The right token passes the same route (an empty body is then a bad request).
    assert cl.api("POST", "/api/v1/heartbeat", None).status_code == 400


@pytest.mark.parametrize("header,answer,logged", [
    (None, "autenticazione richiesta", "header Authorization mancante o malformato."),
    ("Bearer " + "f" * 64, "token non valido", "token non valido."),
    ("Bearer  {token}", "token non valido", "token non valido."),
])
def test_boot_agent_refuses_bad_tokens(cl, header, answer, logged):
    h = cl.hosts[1]
    headers = {} if header is None else {"Authorization": header.format(token=cl.token("boot"))}
    start = len(cl.boot_log(h))
    r = cl.boot_api(h, "/power/eco", token="", headers=headers)
    assert r.status_code == 401
    assert r.text == '{"error": "%s"}\n' % answer
    cl.wait_log(h, f"[SECURITY] Richiesta a /power/eco da 10.77.0.254:", 10, log="boot",
                start=start)
    assert logged in cl.boot_log(h)[start:]
    assert set(h.governors()) == {"performance"}  # nothing was switched
    # With the right token the same request is carried out.
    assert cl.boot_api(h, "/local/state").status_code == 200


def rogue_client_cert(tmp_path):
    """A client certificate from a CA the cluster does not know."""
    key, crt = tmp_path / "rogue.key", tmp_path / "rogue.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=rogue",
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True)
    return str(crt), str(key)


def test_links_run_on_mutual_tls_with_the_hosts_certificates(cl):
    for h in cl.hosts:
        assert "[INIT] mTLS verso tarvo-boot attivo: certificato client caricato." in cl.guard_log(h)
        log = cl.boot_log(h)
        assert "mtls=true" in log
        assert "[INIT] mTLS attivo: i client devono presentare un certificato firmato dalla CA configurata." in log
    m = cl.master()
    assert ("[INIT] mTLS attivo sull'API REST: i client devono presentare un certificato firmato dalla CA "
            "configurata.") in cl.guard_log(m)
    # Workers to the master: every host's heartbeats arrive.
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)
    # The master to the agents: green mode puts the empty worker into eco through its
    # agent, and switching it off wakes it again.
    w = the_worker(cl)
    start = len(cl.boot_log(w))
    try:
        assert cl.api("POST", "/api/v1/cluster/mode", {"mode": "green"}).status_code == 200
        cl.wait_state(lambda st: st["nodes"][w.name]["power_state"] == "eco", 90, f"{w.name} in eco")
        tbmod._wait_for(lambda: set(w.governors()) == {"powersave"}, 10, 0.1, "eco governors")
        assert "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in ECO-PROFILE..." in cl.boot_log(w)[start:]
    finally:
        assert cl.api("POST", "/api/v1/cluster/mode", {"mode": ""}).status_code == 200
    cl.wait_state(lambda st: st["nodes"][w.name]["power_state"] == "boost", 60, f"{w.name} woken")
    tbmod._wait_for(lambda: set(w.governors()) == {"performance"}, 10, 0.1, "boost governors")


@pytest.mark.parametrize("service", ["master API", "boot agent"])
@pytest.mark.parametrize("client", ["no certificate", "certificate of another CA"])
def test_clients_without_a_cluster_certificate_are_refused(cl, tmp_path, service, client):
    cert = None if client == "no certificate" else rogue_client_cert(tmp_path)
    call = ((lambda **kw: cl.api("POST", "/api/v1/heartbeat", None, **kw)) if service == "master API"
            else (lambda **kw: cl.boot_api(cl.hosts[1], "/local/state", **kw)))
    with pytest.raises(requests.exceptions.RequestException):
        call(cert=cert)
    # The same request with a certificate of the cluster reaches the handler.
    assert call().status_code in (200, 400)


def assert_refused_with_config(cl, m, w, **config):
    """With the worker's guard configuration changed by config, its heartbeats fail at
    the transport and the master takes none; the configuration is restored after."""
    start = len(cl.guard_log(w))
    cl.write_guard_config(w, **config)
    restart_guard(cl, w)
    try:
        cl.wait_log(w, HEARTBEAT_WARNING + f"richiesta HTTP verso il master {m.addr} fallita",
                    30, start=start)
        assert_no_heartbeat_accepted(cl, [w])
    finally:
        cl.write_guard_config(w)
        restart_guard(cl, w)
    cl.wait_heartbeats([w], after=time.time() + 1)


def test_worker_without_a_client_certificate_is_refused(cl):
    m, w = cl.master(), the_worker(cl)
    # An explicit empty path keeps client certificates off.
    assert_refused_with_config(cl, m, w, boot_agent_client_cert_file="")


def test_worker_with_a_wrong_api_token_is_refused(cl):
    m, w = cl.master(), the_worker(cl)
    token_file = w.path("/etc/tarvo/guard-api.token")
    good = token_file.read_text()
    start_m, start_w = len(cl.guard_log(m)), len(cl.guard_log(w))
    token_file.write_text("1" * 64 + "\n")
    restart_guard(cl, w)
    try:
        cl.wait_log(w, HEARTBEAT_WARNING + f"il master {m.addr} ha risposto 401 (atteso 200)",
                    30, start=start_w)
        cl.wait_log(m, f"[SECURITY] Richiesta a /api/v1/heartbeat da {w.addr}:", 10,
                    start=start_m)
        assert_no_heartbeat_accepted(cl, [w])
    finally:
        token_file.write_text(good)
        restart_guard(cl, w)
    cl.wait_heartbeats([w], after=time.time() + 1)


def test_worker_without_the_cluster_ca_is_refused(cl):
    m, w = cl.master(), the_worker(cl)
    rogue = w.path("/etc/tarvo/rogue-ca.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=Rogue CA",
                    "-keyout", str(rogue.with_suffix(".key")), "-out", str(rogue)],
                   check=True, capture_output=True)
    assert_refused_with_config(cl, m, w, boot_agent_ca_file="/etc/tarvo/rogue-ca.crt")


def test_master_certificate_without_its_ip_is_refused(cl):
    # Every host gets a certificate without its address, so whichever becomes master
    # serves one; every heartbeat, the master's own included, must then be refused.
    for h in cl.hosts:
        cl.kill_guard(h)
    starts = {h.name: len(cl.guard_log(h)) for h in cl.hosts}
    try:
        for h in cl.hosts:
            cl.issue_cert(h, with_ip=False)
            cl.start_guard(h)
        acquired = "[ELECTION] Acquired MASTER role"
        m = tbmod._wait_for(lambda: next((h for h in cl.hosts if acquired in
                                          cl.guard_log(h)[starts[h.name]:]), None),
                            30, 0.1, "a new master")
        for h in cl.hosts:
            cl.wait_log(h, HEARTBEAT_WARNING + f"richiesta HTTP verso il master {m.addr} fallita",
                        30, start=starts[h.name])
        assert_no_heartbeat_accepted(cl, cl.hosts)
    finally:
        for h in cl.hosts:
            if "guard" in h.daemons:
                cl.kill_guard(h)
            cl.issue_cert(h, with_ip=True)
            cl.start_guard(h)
    cl.wait_for_master()
    cl.wait_heartbeats(cl.hosts, after=time.time() + 1)

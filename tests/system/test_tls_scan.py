"""A TLS scan of the three services with client certificates required: the daemon's REST
API, the boot agent and the console proxy, each once with an ECDSA and once with an RSA
server certificate (a server offers only the suites of its key type). sslscan lists the
protocol versions and the suites; openssl s_client tries each key-exchange group, the lack
of a client certificate and a renegotiation (sslscan 2.0.7 reports none even on a server
that renegotiates); a hand-made ClientHello offers DEFLATE, which
Debian's OpenSSL can no longer offer itself. Each scan runs inside the service's own
network namespace."""

import os
import shutil
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import bootagent
from bootagent import BootAgent, make_certs
from test_guard_api_security import ETC, pki, secure_guard  # noqa: F401 (fixture)
from test_guard_core import sandbox  # noqa: F401 (fixture)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces"),
    pytest.mark.skipif(shutil.which("sslscan") is None, reason="sslscan not installed"),
]

SUITES = {"0xC02B", "0xC02C", "0xC02F", "0xC030"}
ECDSA_SUITES = {"0xC02B", "0xC02C"}
RSA_SUITES = {"0xC02F", "0xC030"}
GROUPS = ["P-256", "P-384", "P-521", "X25519", "X448", "ffdhe2048"]

# Findings of every scan, printed as one table at the end of the module.
FINDINGS = []

# One TLS 1.2 ClientHello offering the profile's suites and DEFLATE before null
# compression; prints the compression method of the ServerHello, or "alert".
COMPRESSION_PROBE = r"""
import os, socket, struct, sys
def ext(kind, body):
    return struct.pack("!HH", kind, len(body)) + body
suites = bytes.fromhex("c02bc02cc02fc030")
exts = (ext(0x000a, bytes.fromhex("000400170018")) + ext(0x000b, b"\x01\x00")
        + ext(0x000d, bytes.fromhex("000c040305030804080504010501")))
body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack("!H", len(suites)) + suites
        + b"\x02\x01\x00" + struct.pack("!H", len(exts)) + exts)
hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs)
data = b""
while len(data) < 5 + 4 + 2 + 32 + 1:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
if data[:1] != b"\x16" or data[5:6] != b"\x02":
    print("alert")
    sys.exit(0)
while len(data) < 5 + 4 + 2 + 32 + 1 + data[43] + 3:
    data += s.recv(4096)
sid = data[43]
print(data[44 + sid + 2])
"""


def rsa_leaf(d: Path, name: str, ext: str):
    """An RSA certificate from the CA in d (ca.crt, ca.key)."""
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)
    (d / f"{name}.ext").write_text(ext + "\n")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
         "-subj", f"/CN={name}")
    ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")


def run_in(netns, argv, timeout=120, input=None):
    return subprocess.run(netns + list(argv), capture_output=True, timeout=timeout, input=input)


def handshake(netns, port, ca, opts):
    """True when a TLS 1.2 handshake with these s_client options completes."""
    r = run_in(netns, ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", ca,
                       "-verify_return_error", *opts], timeout=30, input=b"")
    out = r.stdout.decode(errors="replace")
    return r.returncode == 0 and "Cipher is (NONE)" not in out and "Server Temp Key" in out


def scan(netns, port, certs: Path, client: str):
    """What the service at 127.0.0.1:port offers, seen by a client with certs/client.*."""
    cert = ["-cert", str(certs / f"{client}.crt"), "-key", str(certs / f"{client}.key")]
    r = run_in(netns, ["sslscan", "--no-colour", "--show-cipher-ids", "--no-heartbleed", "--xml=-",
                       f"--certs={certs / client}.crt", f"--pk={certs / client}.key", f"127.0.0.1:{port}"])
    assert r.returncode == 0, r.stderr.decode()
    doc = ET.fromstring(r.stdout[r.stdout.index(b"<?xml"):])
    test = doc.find("ssltest")
    reneg = run_in(netns, ["sh", "-c", f"(sleep 1; echo R; sleep 2) | openssl s_client -msg -tls1_2 "
                                        f"-connect 127.0.0.1:{port} -CAfile {certs}/ca.crt {' '.join(cert)}"],
                   timeout=30).stdout.decode(errors="replace")
    probe = run_in(netns, ["python3", "-c", COMPRESSION_PROBE, str(port)], timeout=30)
    return {
        "protocols": sorted(f"{p.get('type')}{p.get('version')}" for p in test.findall("protocol")
                            if p.get("enabled") == "1"),
        "suites": {c.get("id").upper().replace("0X", "0x") for c in test.findall("cipher")},
        "renegotiation": reneg.count("ServerHello\n") > 1,
        "renegotiation_refused": "warning no_renegotiation" in reneg,
        "groups": [g for g in GROUPS if handshake(netns, port, str(certs / "ca.crt"),
                                                  ["-tls1_2", "-groups", g, *cert])],
        "compression": probe.stdout.decode().strip(),
        "without_client_cert": handshake(netns, port, str(certs / "ca.crt"), ["-tls1_2"]),
        "foreign_client_cert": handshake(netns, port, str(certs / "ca.crt"),
                                         ["-tls1_2", "-cert", str(certs / "stranger.crt"),
                                          "-key", str(certs / "stranger.key")]),
    }


def check(service, key, found, suites):
    FINDINGS.append((service, key, found))
    assert found["protocols"] == ["tls1.2"]
    assert found["suites"] == suites
    assert not found["renegotiation"] and found["renegotiation_refused"]
    assert found["compression"] == "0"  # null compression although DEFLATE was offered
    assert not found["without_client_cert"]
    assert not found["foreign_client_cert"]
    if key == "rsa":
        # A server's ECDSA P-256 key also needs P-256 offered, so groups show on RSA.
        assert found["groups"] == ["P-256", "P-384"]
    else:
        assert found["groups"] == ["P-256"]


@pytest.fixture(scope="module")
def certs():
    d = Path(tempfile.mkdtemp(prefix="tarvo-tls-scan-"))
    make_certs(d)
    rsa_leaf(d, "rsa", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth")
    # In TLS 1.2 the server checks an ECDSA client key's curve against the groups the
    # client offers, so groups are tried one by one with an RSA client certificate.
    rsa_leaf(d, "rsaclient", "extendedKeyUsage=clientAuth")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module", autouse=True)
def findings_table():
    yield
    if FINDINGS:
        print("\n| service | server key | protocols | suites | groups | compression | renegotiation |"
              " no client cert | foreign client cert |")
        print("|---|---|---|---|---|---|---|---|---|")
        for service, key, f in FINDINGS:
            print(f"| {service} | {key} | {' '.join(f['protocols'])} | {' '.join(sorted(f['suites']))} | "
                  f"{' '.join(f['groups'])} | {'none (DEFLATE offered)' if f['compression'] == '0' else f['compression']} | "
                  f"{'yes' if f['renegotiation'] else 'refused'} | "
                  f"{'accepted' if f['without_client_cert'] else 'refused'} | "
                  f"{'accepted' if f['foreign_client_cert'] else 'refused'} |")


def wait_listening(netns, port, proc=None, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("service exited")
        if run_in(netns, ["ss", "-Htln", f"sport = :{port}"]).stdout.strip():
            return
        time.sleep(0.1)
    raise AssertionError(f"nothing listening on {port}")


def sandboxed(program, config_path, config, certs, key):
    """The boot agent's sandbox running `program` with the server pair `key` and the test CA
    as the client CA."""
    import json
    a = BootAgent(certs=certs, program=program)
    a.put("/etc/tarvo/pki/boot.crt", (certs / f"{key}.crt").read_bytes())
    a.put("/etc/tarvo/pki/boot.key", (certs / f"{key}.key").read_bytes(), 0o600)
    a.put("/etc/tarvo/pki/client-ca.crt", (certs / "ca.crt").read_bytes())
    a.put(config_path, json.dumps(config))
    return a


@pytest.mark.parametrize("key,suites", [("server", ECDSA_SUITES), ("rsa", RSA_SUITES)])
def test_boot_agent(certs, key, suites):
    a = sandboxed(bootagent.AGENT, "/etc/tarvo/boot.json",
                  {"tls_client_ca_file": "/etc/tarvo/pki/client-ca.crt"}, certs, key)
    try:
        a.start()
        assert "mtls=true" in a.log()
        check("tarvo-boot", "rsa" if key == "rsa" else "ecdsa",
              scan(["nsenter", "-t", str(a.pid), "-n", "--"], 8082, certs, "rsaclient"), suites)
    finally:
        a.stop()


@pytest.mark.parametrize("key,suites", [("server", ECDSA_SUITES), ("rsa", RSA_SUITES)])
def test_console_proxy(certs, key, suites):
    proxy = bootagent.BIN / "tarvo-vncproxy"
    if not proxy.exists():
        pytest.skip("tarvo-vncproxy not built")
    a = sandboxed(proxy, "/etc/tarvo/vncproxy.json",
                  {"tls_client_ca_file": "/etc/tarvo/pki/client-ca.crt"}, certs, key)
    try:
        a.start(ready=False)
        assert a.pid > 0
        netns = ["nsenter", "-t", str(a.pid), "-n", "--"]
        wait_listening(netns, 8081, a.proc)
        check("tarvo-vncproxy", "rsa" if key == "rsa" else "ecdsa", scan(netns, 8081, certs, "rsaclient"), suites)
    finally:
        a.stop()


@pytest.mark.parametrize("key,suites", [("server", ECDSA_SUITES), ("rsa", RSA_SUITES)])
def test_guard_rest_api(sandbox, pki, certs, key, suites):  # noqa: F811
    files = {"pki/boot.crt": (certs / f"{key}.crt").read_text(),
             "pki/boot.key": (certs / f"{key}.key").read_text(),
             "pki/client-ca.crt": (certs / "ca.crt").read_text()}
    g = secure_guard(sandbox, pki, f"tg-scan-{key}", {"api_tls_client_ca_file": f"{ETC}/pki/client-ca.crt"},
                     files).start()
    g.wait_for("[MASTER] REST API in HTTPS su IP 127.0.0.1, porta :8080")
    check("tarvo-guard", "rsa" if key == "rsa" else "ecdsa",
          scan(["nsenter", f"--net=/proc/{g.pid}/ns/net", "--"], 8080, certs, "rsaclient"), suites)


"""The daemon's API security for real: every fatal start-up fault of the token, TLS and
client set-ups ends tarvo-guard with status 1 and its message, and the master's REST
server speaks only the TLS profile (checked from inside the daemon's network namespace
with openssl s_client and curl)."""

import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from test_guard_core import GUARD, TOKEN, Guard, base_config, sandbox  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces")

ETC = "/etc/tarvo"


def run(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def pki():
    """A CA, a server certificate for 127.0.0.1, a client certificate from the CA and one
    from an unrelated CA."""
    d = tempfile.mkdtemp(prefix="tarvo-guard-pki-")

    def ca(n):
        run(f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            f"-subj /CN={n} -keyout {d}/{n}.key -out {d}/{n}.crt")

    def leaf(n, signer, ext):
        with open(f"{d}/{n}.ext", "w") as f:
            f.write(ext + "\n")
        run(f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={n} "
            f"-keyout {d}/{n}.key -out {d}/{n}.csr")
        run(f"openssl x509 -req -days 2 -in {d}/{n}.csr -CA {d}/{signer}.crt -CAkey {d}/{signer}.key "
            f"-CAcreateserial -extfile {d}/{n}.ext -out {d}/{n}.crt")

    ca("ca")
    ca("otherca")
    leaf("boot", "ca", "subjectAltName=IP:127.0.0.1")
    leaf("client", "ca", "extendedKeyUsage=clientAuth")
    leaf("stray", "otherca", "extendedKeyUsage=clientAuth")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def secure_guard(sandbox, pki, name, changes=None, files=None):
    """A daemon with TLS and authentication on everywhere; the files it needs sit in its
    /etc/tarvo. `files` adds or replaces files (None removes one)."""
    cfg = base_config("127.0.0.1")
    cfg.update({
        "api_require_tls": True, "api_require_auth": True, "boot_agent_use_tls": True,
        "boot_agent_ca_file": f"{ETC}/pki/ca.crt",
        "api_tls_cert_file": f"{ETC}/pki/boot.crt", "api_tls_key_file": f"{ETC}/pki/boot.key",
        "api_auth_token_file": f"{ETC}/guard-api.token",
    })
    cfg.update(changes or {})
    g = sandbox(name, config=cfg)
    os.makedirs(os.path.join(g.etc, "pki"))
    for f in ("ca.crt", "boot.crt", "boot.key", "client.crt", "client.key", "stray.crt", "stray.key"):
        shutil.copy(os.path.join(pki, f), os.path.join(g.etc, "pki", f))
    with open(os.path.join(g.etc, "guard-api.token"), "w") as f:
        f.write(TOKEN + "\n")
    for rel, content in (files or {}).items():
        path = os.path.join(g.etc, rel)
        if content is None:
            os.remove(path)
        else:
            with open(path, "w") as f:
                f.write(content)
    return g


MISSING = ": no such file or directory"

FATALS = [
    ("api-token-unreadable", {}, {"guard-api.token": None},
     f"[FATAL] api_require_auth e' attivo ma {ETC}/guard-api.token non e' leggibile: open "
     f"{ETC}/guard-api.token{MISSING}. Crearlo con un segreto casuale, es.: openssl rand -hex 32 > "
     f"{ETC}/guard-api.token && chmod 600 {ETC}/guard-api.token"),
    ("api-token-empty-auth-off", {"api_require_auth": False}, {"guard-api.token": "\n"},
     f"[FATAL] {ETC}/guard-api.token e' vuoto."),
    ("api-cert-missing", {}, {"pki/boot.crt": None},
     f"[FATAL] api_require_tls e' attivo ma certificato/chiave non validi ({ETC}/pki/boot.crt / "
     f"{ETC}/pki/boot.key): open {ETC}/pki/boot.crt{MISSING}"),
    ("api-key-mismatch", {"api_tls_key_file": f"{ETC}/pki/client.key"}, {},
     f"[FATAL] api_require_tls e' attivo ma certificato/chiave non validi ({ETC}/pki/boot.crt / "
     f"{ETC}/pki/client.key): private key does not match certificate"),
    ("client-ca-unreadable", {"api_tls_client_ca_file": f"{ETC}/pki/nope.crt"}, {},
     f"[FATAL] Lettura CA client mTLS ({ETC}/pki/nope.crt): open {ETC}/pki/nope.crt{MISSING}"),
    ("client-ca-no-certificate", {"api_tls_client_ca_file": f"{ETC}/pki/boot.key"}, {},
     f"[FATAL] Nessun certificato valido trovato in {ETC}/pki/boot.key"),
    ("boot-token-unreadable", {}, {"boot.token": None},
     f"[FATAL] Impossibile leggere {ETC}/boot.token (token condiviso con tarvo-boot): open "
     f"{ETC}/boot.token{MISSING}"),
    ("boot-token-empty", {"boot_agent_use_tls": False}, {"boot.token": "  \n"},
     f"[FATAL] {ETC}/boot.token e' vuoto."),
    ("boot-ca-unreadable", {}, {"pki/ca.crt": None},
     f"[FATAL] boot_agent_use_tls e' attivo ma la CA {ETC}/pki/ca.crt non e' leggibile: open "
     f"{ETC}/pki/ca.crt{MISSING}"),
    ("boot-ca-no-certificate", {}, {"pki/ca.crt": "garbage\n"},
     f"[FATAL] Nessun certificato valido trovato in {ETC}/pki/ca.crt"),
    ("client-pair-unusable",
     {"boot_agent_client_cert_file": f"{ETC}/pki/client.crt",
      "boot_agent_client_key_file": f"{ETC}/pki/stray.key"}, {},
     f"[FATAL] Impossibile caricare il certificato client mTLS ({ETC}/pki/client.crt / "
     f"{ETC}/pki/stray.key): private key does not match certificate"),
    ("api-client-ca-unreadable", {"boot_agent_use_tls": False}, {"pki/ca.crt": None},
     f"[FATAL] api_require_tls e' attivo ma la CA {ETC}/pki/ca.crt non e' leggibile: open "
     f"{ETC}/pki/ca.crt{MISSING}"),
]


@pytest.mark.parametrize("changes,files,want", [f[1:] for f in FATALS], ids=[f[0] for f in FATALS])
def test_security_setup_faults_are_fatal(sandbox, pki, changes, files, want):
    g = secure_guard(sandbox, pki, "tg-fatal", changes, files).start()
    assert g.wait() == 1
    fatal = [m for m in g.messages() if "FATAL" in m]
    assert fatal == [want]
    assert g.count("[ELECTION]") == 0


def in_netns(g, cmd, stdin=b""):
    return subprocess.run(["nsenter", f"--net=/proc/{g.pid}/ns/net", "sh", "-c", cmd], input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)


def handshake_answers(g, pki, opts):
    """True when an HTTP request through s_client with these options got an HTTP answer."""
    req = b"OPTIONS /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    out = in_netns(g, f"openssl s_client -quiet -connect 127.0.0.1:8080 -CAfile {pki}/ca.crt "
                      f"-verify_return_error {opts}", req).stdout
    return b"HTTP/1.1 200" in out


def test_master_rest_server_speaks_only_the_profile(sandbox, pki):
    g = secure_guard(sandbox, pki, "tg-tls", {"api_tls_client_ca_file": f"{ETC}/pki/ca.crt"}).start()
    g.wait_for("[MASTER] REST API in HTTPS su IP 127.0.0.1, porta :8080 (TLS 1.2, suite FIPS-approved)")
    msgs = g.messages()
    assert (f"[INIT] Comunicazione con tarvo-boot in HTTPS, CA: {ETC}/pki/ca.crt") in msgs
    assert ("[INIT] mTLS attivo sull'API REST: i client devono presentare un certificato firmato "
            "dalla CA configurata.") in msgs
    assert (f"[INIT] API REST pronta per HTTPS (TLS 1.2, suite FIPS-approved). Certificato: "
            f"{ETC}/pki/boot.crt") in msgs

    cert = f"-cert {pki}/client.crt -key {pki}/client.key"
    cases = [
        (f"-tls1_2 {cert}", True),
        (f"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384 {cert}", True),
        (f"-tls1_3 {cert}", False),
        (f"-tls1_1 -cipher DEFAULT@SECLEVEL=0 {cert}", False),
        (f"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305 {cert}", False),
        ("-tls1_2", False),  # no client certificate
        (f"-tls1_2 -cert {pki}/stray.crt -key {pki}/stray.key", False),
    ]
    for opts, ok in cases:
        assert handshake_answers(g, pki, opts) == ok, opts
    assert g.count("[HTTP] TLS handshake error from 127.0.0.1:") >= 5

    # Through the whole stack: the bearer check, CORS and the plain 404.
    curl = (f"curl -s -o /dev/null -w '%{{http_code}}' --cacert {pki}/ca.crt "
            f"--cert {pki}/client.crt --key {pki}/client.key ")
    url = "https://127.0.0.1:8080"
    assert in_netns(g, curl + f"-X POST {url}/api/v1/heartbeat").stdout == b"401"
    assert g.count("[SECURITY] Richiesta a /api/v1/heartbeat da 127.0.0.1:") == 1
    assert in_netns(g, curl + f"{url}/api/v1/nothing-here").stdout == b"404"
    assert in_netns(g, curl + f"-H 'Authorization: Bearer {TOKEN}' {url}/api/v1/storage/list"
                    ).stdout != b"401"

    g.signal(signal.SIGTERM)
    assert g.wait() == 0
    assert g.count("[MASTER] REST server stopped.") == 1

"""The boot agent's service frame over real sockets: start-up, configuration, token,
TLS, the bearer-token table and the state proxy."""

import json

import pytest

from bootagent import TOKEN, boot_agent, boot_certs  # noqa: F401 (fixtures)

PLAIN = {"require_tls": False}
MISSING = '{"error": "autenticazione richiesta"}\n'
WRONG = '{"error": "token non valido"}\n'
ROUTES = ["/local/state", "/power/eco", "/power/boost", "/log/guard", "/log/vm", "/log/vm/list",
          "/users/sync", "/cluster/exec"]


def test_no_config_and_no_token_stops_after_checks(boot_agent):
    a = boot_agent(config=None, token=None)
    a.put("/etc/tarvo/iptables.rules", "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -p tcp --dport 9999 -j DROP\nCOMMIT\n")
    a.start(ready=False)
    assert a.wait_exit() == 1
    msgs = a.log_messages()
    assert msgs[:6] == [
        "=" * 51,
        "[TARVO-BOOT] Avvio Agente di Resilienza & Eco-Manager...",
        "=" * 51,
        "[OK] Regole di rete e firewall caricate.",
        "[OK] Storage condiviso online e scrivibile. Sincronizzazione cache locale...",
        "[INIT-WARNING] /etc/tarvo/boot.json non trovato: uso i default sicuri (TLS e autenticazione "
        "richiesti). Vedi boot.json.example.",
    ]
    assert msgs[6:] == [
        "[INIT] Config sicurezza: listen=0.0.0.0:8082 require_tls=true require_auth=true mtls=false",
        "[FATAL] require_auth e' attivo ma /etc/tarvo/boot.token non e' leggibile: open /etc/tarvo/boot.token: "
        "no such file or directory. Crearlo con un segreto casuale, es.: openssl rand -hex 32 > "
        "/etc/tarvo/boot.token && chmod 600 /etc/tarvo/boot.token",
    ]
    # Nothing went to standard output: the log file is the only destination.
    assert a.proc.stdout.read() == b""


@pytest.mark.parametrize("config,token,fatal", [
    ({"require_auth": False, "require_tls": False}, "", "[FATAL] /etc/tarvo/boot.token e' vuoto. Generare un "
     "token, es.: openssl rand -hex 32 > /etc/tarvo/boot.token"),
    ("{not json", TOKEN, "[FATAL] Errore di parsing JSON in /etc/tarvo/boot.json: "),
    ({"tls_cert_file": "/nope.crt"}, TOKEN, "[FATAL] require_tls e' attivo ma la configurazione TLS non e' "
     "valida: caricamento certificato/chiave TLS (/nope.crt / /etc/tarvo/pki/boot.key): "),
    ({"tls_client_ca_file": "/etc/tarvo/pki/boot.key"}, TOKEN, "[FATAL] require_tls e' attivo ma la "
     "configurazione TLS non e' valida: nessun certificato valido trovato in /etc/tarvo/pki/boot.key"),
])
def test_fatal_start_ups(boot_agent, config, token, fatal):
    a = boot_agent(config=config, token=token).start(ready=False)
    assert a.wait_exit() == 1
    assert a.log_messages()[-1].startswith(fatal)


def test_auth_off_without_token_serves_everyone(boot_agent):
    a = boot_agent(config={"require_auth": False, "require_tls": False, "listen_address": ""}, token=None).start()
    msgs = a.log_messages()
    assert ("[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false, nessun token configurato). "
            "Non adatto a produzione/NATO/Common Criteria.") in msgs
    assert msgs[-2:] == [
        "[SECURITY-WARNING] TLS DISATTIVATO (require_tls=false). Tutto il traffico, incluso l'eventuale token di "
        "autenticazione, viaggia in CHIARO. Non adatto a produzione/NATO/Common Criteria.",
        "[BOOT] Agente in ascolto su 0.0.0.0:8082 in HTTP semplice (State Proxy & Power Management)...",
    ]
    for path in ROUTES:
        r = a.request(path, token=None)
        assert r.status != 401, path
    assert a.request("/log/vm/list", auth="Bearer wrong").status == 200


def test_auth_off_with_token_file_logs_no_warning(boot_agent):
    a = boot_agent(config={"require_auth": False, "require_tls": False}).start()
    assert not any("Autenticazione DISATTIVATA" in m for m in a.log_messages())
    assert a.request("/log/vm/list", token=None).status == 200


@pytest.mark.parametrize("scheme,config", [
    ("http", PLAIN),
    ("https", {"require_tls": None}),
])
def test_authorization_table(boot_agent, scheme, config):
    a = boot_agent(config=config).start()
    assert a.scheme == scheme
    cases = [
        (dict(token=None), 401, MISSING, "header Authorization mancante o malformato."),
        (dict(auth="bearer " + TOKEN), 401, MISSING, "header Authorization mancante o malformato."),
        (dict(auth="Basic " + TOKEN), 401, MISSING, "header Authorization mancante o malformato."),
        (dict(auth="Bearer  " + TOKEN), 401, WRONG, "token non valido."),
        (dict(auth="Bearer " + "0" * 64), 401, WRONG, "token non valido."),
        (dict(), 200, None, None),
    ]
    for kw, status, body, log in cases:
        for method in ("GET", "OPTIONS"):
            r = a.request("/log/vm/list", method=method, **kw)
            assert r.status == status, (kw, method)
            assert "access-control-allow-origin" not in r.headers
            if body:
                assert r.text == body
                assert r.headers["content-type"] == "text/plain; charset=utf-8"
                assert r.headers["x-content-type-options"] == "nosniff"
                assert a.log_messages()[-1].startswith("[SECURITY] Richiesta a /log/vm/list da 127.0.0.1:")
                assert a.log_messages()[-1].endswith(" respinta: " + log)
    # Unknown paths are 404 before any token check, with or without a token.
    for path in ("/", "/log/vm/list/", "/local/state/", "/power"):
        for kw in (dict(token=None), dict()):
            r = a.request(path, **kw)
            assert (r.status, r.text) == (404, "404 page not found\n"), path


def test_https_profile_and_mutual_tls(boot_agent, boot_certs):
    a = boot_agent(config={"tls_client_ca_file": "/etc/tarvo/pki/client-ca.crt"})
    a.put("/etc/tarvo/pki/client-ca.crt", (boot_certs / "ca.crt").read_bytes())
    a.start()
    msgs = a.log_messages()
    assert "[INIT] Config sicurezza: listen=0.0.0.0:8082 require_tls=true require_auth=true mtls=true" in msgs
    assert "[INIT] mTLS attivo: i client devono presentare un certificato firmato dalla CA configurata." in msgs
    assert msgs[-1] == ("[BOOT] Agente in ascolto su 0.0.0.0:8082 in HTTPS (TLS 1.2, suite FIPS-approved, "
                        "State Proxy & Power Management)...")
    assert a.request("/log/vm/list") is None                       # no client certificate
    assert a.request("/log/vm/list", client_cert="stranger") is None  # signed by another CA
    plain = a.request("/log/vm/list", scheme="http")
    assert plain is None or plain.status != 200
    assert a.request("/log/vm/list", client_cert="client").status == 200
    # TLS 1.2 only.
    assert a.request("/log/vm/list", client_cert="client", extra=["--tlsv1.3"]) is None


def test_local_state_sources(boot_agent):
    state = b'{"nodes": {"a": 1},\n "odd": "\xff"}'
    a = boot_agent(config=PLAIN)
    a.put("/VMSTORE/tarvo-state.json", state)
    a.start()
    assert a.read("/var/lib/tarvo/local-state.json") == state  # refreshed at start

    a.put("/VMSTORE/tarvo-state.json", state + b" ")
    for method in ("GET", "POST"):
        r = a.request("/local/state", method=method, body="ignored" if method == "POST" else None)
        assert (r.status, r.headers["content-type"], r.body) == (200, "application/json", state + b" ")
    assert a.read("/var/lib/tarvo/local-state.json") == state + b" "

    a.sh("rm /VMSTORE/tarvo-state.json")
    r = a.request("/local/state")
    assert (r.status, r.headers["content-type"], r.body) == (200, "application/json", state + b" ")

    a.sh("rm /var/lib/tarvo/local-state.json")
    r = a.request("/local/state")
    assert (r.status, r.text) == (500, '{"error": "Storage unavailable and no local cache"}\n')
    assert r.headers["content-type"] == "text/plain; charset=utf-8"

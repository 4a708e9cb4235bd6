"""The console proxy on a simulated host: tickets and the WebSocket tunnel over TLS to a
stand-in VNC source and to a real QEMU VM's console, and Debian's noVNC in headless
Chromium reaching "Connected" through it."""

import json
import os
import shutil
import socket
import ssl
import tempfile
import time
from pathlib import Path

import pytest

import testbed as tbmod

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

from testbed import BIN

TOKEN = "3c" * 32
VM = "vp-vm"

# virsh as the proxy sees it: two names are stand-in VNC sources, the rest is real.
FAKE_VIRSH = """#!/bin/sh
for name; do :; done
case "$name" in
  standin) echo "127.0.0.1:90" ;;
  quitter) echo ":91" ;;
  *) exec /usr/bin/virsh "$@" ;;
esac
"""

# Display 90 sends BLOB_BYTES of a known pattern, then echoes what it gets; display 91
# greets and hangs up at once.
STAND_IN = r"""
import socket, sys, threading
BLOB = bytes(i % 251 for i in range(int(sys.argv[1])))
def serve(port, fn):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()
def echo(c):
    c.sendall(BLOB)
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
def quit_(c):
    c.sendall(b"RFB 003.008\n"); c.close()
threading.Thread(target=serve, args=(5991, quit_), daemon=True).start()
serve(5990, echo)
"""
BLOB_BYTES = 3 * 1024 * 1024 + 123


@pytest.fixture(scope="module")
def bed():
    if not (BIN / "tarvo-vncproxy").exists():
        pytest.skip("tarvo-vncproxy not built")
    tbmod.cleanup_stale()
    with tbmod.Testbed(1, prefix="vp") as tb:
        h = tb.hosts[0]
        certs = tbmod.make_certs(tb.base / "certs", (h.addr, "127.0.0.1"))
        for name, mode in (("server.crt", 0o644), ("server.key", 0o600)):
            tbmod._write(h.path("/etc/tarvo/pki/boot." + name.split(".")[1]), (certs / name).read_text(), mode)
        tbmod._write(h.path("/etc/tarvo/boot.token"), TOKEN + "\n", 0o600)
        tbmod._write(tb.shared / "fakebin" / "virsh", FAKE_VIRSH, 0o755)
        if Path("/usr/share/novnc").is_dir():
            shutil.copytree("/usr/share/novnc", tb.shared / "novnc", symlinks=True)
        tb.write_domain_xml(VM)
        h.define_and_start(VM)
        h.start_daemon("standin", ["python3", "-c", STAND_IN, str(BLOB_BYTES)])
        h.start_daemon("proxy", [str(BIN / "tarvo-vncproxy")], log="/var/log/vncproxy.out",
                       env={"PATH": "/VMSTORE/fakebin:/usr/sbin:/usr/bin:/sbin:/bin"})
        tbmod._wait_for(lambda: "in ascolto" in proxy_log(h), 30, 0.1, "proxy start")
        tbmod._wait_for(lambda: h.run(["ss", "-Htln", "sport = :8081"]).stdout.strip(), 10, 0.1, "proxy listening")
        tbmod._wait_for(lambda: h.run(["ss", "-Htln", "sport = :5990"]).stdout.strip(), 10, 0.1, "stand-in")
        tb.ca = str(certs / "ca.crt")
        try:
            yield tb
        finally:
            h.stop_daemon("proxy")
            h.stop_daemon("standin")


def proxy_log(h) -> str:
    try:
        return h.path("/var/log/vncproxy.out").read_text(errors="replace")
    except FileNotFoundError:
        return ""


def ticket(tb, vm: str) -> str:
    h = tb.hosts[0]
    r = tb.http("GET", f"https://{h.addr}:8081/api/v1/vm/console-ticket?vmname={vm}",
                headers={"Authorization": "Bearer " + TOKEN}, verify=tb.ca)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["expires_in_seconds"] == 14400
    return body["token"]


def open_ws(tb, vm: str, tok: str | None, **kw):
    import websocket
    h = tb.hosts[0]
    url = f"wss://{h.addr}:8081/api/v1/vm/novnc?vmname={vm}" + (f"&token={tok}" if tok else "")
    return websocket.create_connection(url, sslopt={"ca_certs": tb.ca}, timeout=30, **kw)


def in_switch(tb, fn):
    return tb.in_switch(fn)


def test_start_up_lines(bed):
    msgs = [l[20:] for l in proxy_log(bed.hosts[0]).splitlines()]
    assert msgs[:4] == [
        "--- TARVO-VNCPROXY: Starting Lightweight VNC WebSocket Proxy ---",
        "[INIT-WARNING] /etc/tarvo/vncproxy.json non trovato: uso i default sicuri (TLS e autenticazione "
        "richiesti). Vedi vncproxy.json.example.",
        "[INIT] Config sicurezza: listen=0.0.0.0:8081 require_tls=true require_auth=true mtls=false",
        "[HTTP] VNC Proxy in ascolto su 0.0.0.0:8081 in HTTPS (TLS 1.2, suite FIPS-approved)...",
    ]


def run_proxy_once(h, config, timeout=20):
    """Starts a second proxy with this configuration file and returns its exit status and
    log lines, for start-ups meant to fail."""
    tbmod._write(h.path("/etc/tarvo/vncproxy.json"), config if isinstance(config, str) else json.dumps(config))
    try:
        r = h.run([str(BIN / "tarvo-vncproxy")], check=False, timeout=timeout)
    finally:
        h.path("/etc/tarvo/vncproxy.json").unlink()
    return r.returncode, [l[20:] for l in r.stdout.splitlines()]


def test_fatal_start_ups(bed):
    h = bed.hosts[0]
    tbmod._write(h.path("/etc/tarvo/empty.token"), " \n")
    tls_fatal = "[FATAL] require_tls e' attivo ma la configurazione TLS non e' valida: "
    cases = [
        ({"auth_token_file": "/nope"},
         "[FATAL] require_auth e' attivo ma /nope non e' leggibile: open /nope: no such file or directory"),
        ({"require_auth": False, "auth_token_file": "/etc/tarvo/empty.token"}, "[FATAL] /etc/tarvo/empty.token e' vuoto."),
        ("{not json", "[FATAL] Errore di parsing JSON in /etc/tarvo/vncproxy.json: "),
        ({"tls_cert_file": "/nope.crt"},
         tls_fatal + "caricamento certificato/chiave TLS (/nope.crt / /etc/tarvo/pki/boot.key): "),
        ({"tls_client_ca_file": "/nope.pem"}, tls_fatal + "lettura CA client mTLS (/nope.pem): "),
        ({"tls_client_ca_file": "/etc/tarvo/pki/boot.key"},
         tls_fatal + "nessun certificato valido trovato in /etc/tarvo/pki/boot.key"),
        ({"listen_address": "127.0.0.1:8081"}, "[FATAL] VNC Proxy server error: listen tcp 127.0.0.1:8081: bind: "),
    ]
    for config, fatal in cases:
        status, msgs = run_proxy_once(h, config)
        assert status == 1, (config, msgs)
        assert msgs[-1].startswith(fatal), (config, msgs)


def test_auth_off_plain_http_and_mutual_tls(bed):
    h = bed.hosts[0]
    certs = bed.base / "certs"
    tbmod._write(h.path("/etc/tarvo/pki/client-ca.crt"), (certs / "ca.crt").read_text())
    for name, config in (("plain", {"listen_address": "0.0.0.0:8181", "require_tls": False, "require_auth": False,
                                    "auth_token_file": "/nope"}),
                         ("mtls", {"listen_address": "0.0.0.0:8182",
                                   "tls_client_ca_file": "/etc/tarvo/pki/client-ca.crt"})):
        tbmod._write(h.path("/etc/tarvo/vncproxy.json"), json.dumps(config))
        log = f"/var/log/vncproxy-{name}.out"
        h.start_daemon(name, [str(BIN / "tarvo-vncproxy")], log=log,
                       env={"PATH": "/VMSTORE/fakebin:/usr/sbin:/usr/bin:/sbin:/bin"})
        tbmod._wait_for(lambda: "in ascolto" in h.path(log).read_text(), 30, 0.1, f"{name} proxy")
        port = config["listen_address"].rsplit(":", 1)[1]
        tbmod._wait_for(lambda: h.run(["ss", "-Htln", f"sport = :{port}"]).stdout.strip(), 10, 0.1, "listening")
    h.path("/etc/tarvo/vncproxy.json").unlink()
    try:
        msgs = [l[20:] for l in h.path("/var/log/vncproxy-plain.out").read_text().splitlines()]
        assert msgs[1:] == [
            "[INIT] Config sicurezza: listen=0.0.0.0:8181 require_tls=false require_auth=false mtls=false",
            "[SECURITY-WARNING] Autenticazione DISATTIVATA (require_auth=false). Non adatto a produzione/NATO/Common "
            "Criteria.",
            "[SECURITY-WARNING] TLS DISATTIVATO (require_tls=false). Non adatto a produzione/NATO/Common Criteria.",
            "[HTTP] VNC Proxy in ascolto su 0.0.0.0:8181 in HTTP semplice...",
        ]
        r = bed.http("GET", f"http://{h.addr}:8181/api/v1/vm/console-ticket?vmname=x")
        assert r.status_code == 200 and r.headers["access-control-allow-methods"] == "GET, OPTIONS"
        r = bed.http("OPTIONS", f"http://{h.addr}:8181/api/v1/hardware/usb")
        assert (r.status_code, r.text) == (200, "")

        def tunnel_without_ticket():
            import websocket
            ws = websocket.create_connection(f"ws://{h.addr}:8181/api/v1/vm/novnc?vmname=quitter", timeout=30)
            assert ws.recv() == b"RFB 003.008\n"
            ws.close()
        in_switch(bed, tunnel_without_ticket)

        assert "mtls=true" in h.path("/var/log/vncproxy-mtls.out").read_text()
        url = f"https://{h.addr}:8182/api/v1/vm/console-ticket?vmname=x"
        auth = {"Authorization": "Bearer " + TOKEN}
        import requests
        with pytest.raises(requests.exceptions.RequestException):
            bed.http("GET", url, headers=auth, verify=bed.ca)
        r = bed.http("GET", url, headers=auth, verify=bed.ca, cert=(str(certs / "client.crt"), str(certs / "client.key")))
        assert r.status_code == 200
    finally:
        h.stop_daemon("plain")
        h.stop_daemon("mtls")


def test_stand_in_frames_and_totals(bed):
    import websocket
    tok = ticket(bed, "standin")

    def run():
        ws = open_ws(bed, "standin", tok)
        try:
            assert ws.getheaders().get("sec-websocket-protocol") is None  # none offered, none named
            sent = []
            messages = [(b"\x01" * 10, websocket.ABNF.OPCODE_BINARY),
                        ("testo à forwarded".encode(), websocket.ABNF.OPCODE_TEXT),
                        (bytes(range(256)) * 1200, websocket.ABNF.OPCODE_BINARY)]  # one 300 KiB message
            for data, op in messages:
                ws.send(data if op == websocket.ABNF.OPCODE_BINARY else data.decode(), opcode=op)
                sent.append(data)
            expected = bytes(i % 251 for i in range(BLOB_BYTES)) + b"".join(sent)
            got = bytearray()
            frames = 0
            while len(got) < len(expected):
                f = ws.recv_frame()
                assert f.opcode == websocket.ABNF.OPCODE_BINARY
                assert f.fin == 1
                assert 0 < len(f.data) <= 32768
                got += f.data
                frames += 1
            assert bytes(got) == expected
            assert frames >= len(expected) // 32768
        finally:
            ws.close()
    in_switch(bed, run)


def test_vnc_side_ending_closes_without_close_frame(bed):
    import websocket
    tok = ticket(bed, "quitter")

    def run():
        ws = open_ws(bed, "quitter", tok)
        f = ws.recv_frame()
        assert (f.opcode, f.data) == (websocket.ABNF.OPCODE_BINARY, b"RFB 003.008\n")
        with pytest.raises(websocket.WebSocketConnectionClosedException):
            ws.recv_frame()  # a close frame would be returned, not raised
    in_switch(bed, run)
    log = proxy_log(bed.hosts[0])
    assert "[VNC-PROXY] Tunnel avviato per la VM 'quitter' (KVM: 127.0.0.1:5991)" in log
    tbmod._wait_for(lambda: "[VNC-PROXY] Tunnel chiuso per la VM 'quitter'" in proxy_log(bed.hosts[0]), 10)


def test_real_vm_rfb_handshake_over_tls(bed):
    tok = ticket(bed, VM)

    def run():
        ws = open_ws(bed, VM, tok, subprotocols=["binary"])
        try:
            assert ws.getheaders().get("sec-websocket-protocol") == "binary"
            buf = bytearray()

            def need(n):
                while len(buf) < n:
                    buf.extend(ws.recv())
                out = bytes(buf[:n])
                del buf[:n]
                return out
            assert need(12) == b"RFB 003.008\n"
            ws.send_binary(b"RFB 003.008\n")
            count = need(1)[0]
            types = need(count)
            assert 1 in types  # None: the test VM has no password
            ws.send_binary(b"\x01")
            assert need(4) == b"\x00\x00\x00\x00"
            ws.send_binary(b"\x01")  # shared
            init = need(24)
            width, height = int.from_bytes(init[0:2], "big"), int.from_bytes(init[2:4], "big")
            name = need(int.from_bytes(init[20:24], "big")).decode()
            assert width > 0 and height > 0
            assert VM in name
        finally:
            ws.close()
    in_switch(bed, run)
    # The ticket slid and stays usable.
    in_switch(bed, lambda: open_ws(bed, VM, tok).close())


def test_refusals(bed):
    import websocket
    h = bed.hosts[0]
    tok = ticket(bed, VM)
    base = f"https://{h.addr}:8081/api/v1/vm/novnc"
    hs = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
          "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    cases = [
        ("?token=" + tok, "GET", {}, 400, "Missing vmname parameter\n"),
        (f"?vmname=other&token={tok}", "GET", {}, 401, "Ticket di accesso non valido o scaduto\n"),
        ("?vmname=x%0Ay&token=" + tok, "GET", {}, 400, "Invalid vmname parameter\n"),
        (f"?vmname=nosuchvm&token={ticket(bed, 'nosuchvm')}", "GET", {}, 404, "VM non trovata o spenta\n"),
        (f"?vmname=-c&token={ticket(bed, '-c')}", "GET", {}, 404, "VM non trovata o spenta\n"),
        (f"?vmname={VM}&token={tok}", "POST", {}, 405, "Method Not Allowed\n"),
        (f"?vmname={VM}&token={tok}", "GET", {"Origin": "https://evil.example"}, 403, "Forbidden\n"),
        (f"?vmname={VM}&token={tok}", "GET", {"Origin": f"https://{h.addr}:8082"}, 403, "Forbidden\n"),
        (f"?vmname={VM}&token={tok}", "GET", {"Sec-WebSocket-Version": "8"}, 400, "Bad Request\n"),
    ]
    for query, method, extra, status, body in cases:
        r = bed.http(method, base + query, headers={**hs, **extra}, verify=bed.ca)
        assert (r.status_code, r.text) == (status, body), (query, method, extra)
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        assert "access-control-allow-origin" not in r.headers
    log = proxy_log(h)
    assert ("[SECURITY] Tentativo di accesso alla console di 'other' da 10.77.0.254:") in log
    # Same-origin browsers are let in.
    in_switch(bed, lambda: open_ws(bed, VM, tok, origin=f"https://{h.addr}:8081").close())


CHROME_SCRIPT = r"""
import json, sys, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
url, shot, profile = sys.argv[1:4]
opts = webdriver.ChromeOptions()
opts.binary_location = "/usr/bin/chromium"
for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--user-data-dir=" + profile, "--window-size=1024,768",
          # the test CA is not in the browser's store
          "--ignore-certificate-errors"]:
    opts.add_argument(a)
d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
try:
    d.get(url)
    status, lit = "", 0
    deadline = time.time() + 60
    while time.time() < deadline:
        status = d.execute_script("var e = document.getElementById('noVNC_status'); return e ? e.textContent : '';")
        if "Connected" in status:
            # The console is drawn once the first update arrives: wait for lit pixels.
            lit = d.execute_script('''
                var c = document.querySelector('#noVNC_container canvas');
                if (!c || !c.width) return 0;
                var p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, n = 0;
                for (var i = 0; i < p.length; i += 4) if (p[i] || p[i+1] || p[i+2]) n++;
                return n;''')
            if lit > 0:
                break
        time.sleep(0.5)
    time.sleep(1)
    d.save_screenshot(shot)
    print(json.dumps({"status": status, "lit": lit, "title": d.title}))
finally:
    d.quit()
"""


@pytest.mark.skipif(not (Path("/usr/bin/chromium").exists() and Path("/usr/bin/chromedriver").exists()
                         and Path("/usr/share/novnc/vnc.html").exists()),
                    reason="chromium, chromium-driver or novnc not installed")
def test_browser_reaches_connected(bed):
    h = bed.hosts[0]
    tok = ticket(bed, VM)
    # The page is opened from the host itself, so Origin and Host agree on 127.0.0.1:8081.
    from urllib.parse import quote
    path = quote(f"api/v1/vm/novnc?vmname={VM}&token={tok}", safe="")
    url = f"https://127.0.0.1:8081/novnc/vnc.html?host=127.0.0.1&port=8081&encrypt=1&autoconnect=1&path={path}"
    tbmod._write(bed.shared / "chrome_test.py", CHROME_SCRIPT)
    artifacts = Path(os.environ.get("TARVO_ARTIFACTS", BIN.parent / "test-artifacts"))
    artifacts.mkdir(parents=True, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="tarvo-chrome-")
    try:
        r = h.run(["/usr/bin/python3", "/VMSTORE/chrome_test.py", url, "/VMSTORE/console.png", profile],
                  check=False, timeout=180)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    shutil.copy(bed.shared / "console.png", artifacts / "console.png")
    print(f"console screenshot: {artifacts / 'console.png'}")
    assert "Connected" in result["status"], result
    assert result["lit"] > 0, result
    assert "[VNC-PROXY] Tunnel avviato per la VM 'vp-vm' (KVM: 127.0.0.1:59" in proxy_log(h)


def test_hardware_lists_from_the_real_tools(bed):
    h = bed.hosts[0]
    auth = {"Authorization": "Bearer " + TOKEN}
    base = f"https://{h.addr}:8081/api/v1/hardware/"
    aliases = h.path("/VMSTORE/hw-aliases.json")
    excluded = ("host bridge", "pci bridge", "isa bridge", "smbus", "lpc bridge", "system peripheral",
                "memory controller", "usb controller")
    lspci = [l for l in h.run(["lspci", "-D", "-nn"]).stdout.splitlines() if l.strip()]
    wanted = [l for l in lspci if not any(x in l.split(" ", 1)[1].lower() for x in excluded)]
    try:
        r = bed.http("GET", base + "pci", headers=auth, verify=bed.ca)
        assert r.status_code == 200 and r.headers["content-type"] == "application/json", r.text
        assert r.text.endswith("\n")
        got = r.json() or []
        assert [f"{d['domain']}:{d['bus']}:{d['slot']}.{d['function']} {d['description']}" for d in got] == wanted
        if wanted:
            # An alias written now shows on the next request, with the device's slot.
            first = wanted[0]
            ident = first[first.rindex("[") + 1:first.rindex("]")]
            aliases.write_text(json.dumps({"pci": {ident: "Scheda di prova"}}))
            bus, slot = first.split(" ", 1)[0].split(":")[1:3]
            got = bed.http("GET", base + "pci", headers=auth, verify=bed.ca).json()
            assert got[0]["description"] == f"Scheda di prova (Slot: {bus}:{slot.split('.')[0]})"

        usb = h.run(["lsusb"], check=False)
        r = bed.http("GET", base + "usb", headers=auth, verify=bed.ca)
        if usb.returncode == 1 and not usb.stdout.strip():
            # No USB bus here (a container or a VM without a controller): no devices, not an error.
            assert (r.status_code, r.text) == (200, "null\n")
        else:
            assert r.status_code == 200, r.text
            pairs = {l.split("ID ", 1)[1].split()[0] for l in usb.stdout.splitlines() if "ID " in l}
            assert all(f"{d['vendor_id']}:{d['product_id']}" in pairs for d in (r.json() or []))
    finally:
        aliases.unlink(missing_ok=True)


# ---- native viewer relay ----------------------------------------------------------------

STRANGER = "10.77.0.253"  # a second address of the test client's namespace


def viewer_file(tb, vm: str, port: int = 8081, scheme: str = "https"):
    h = tb.hosts[0]
    return tb.http("GET", f"{scheme}://{h.addr}:{port}/api/v1/vm/viewer-file?vmname={vm}",
                   headers={"Authorization": "Bearer " + TOKEN}, verify=tb.ca if scheme == "https" else False)


def parse_viewer_file(text: str) -> dict:
    lines = text.split("\n")
    assert lines[0] == "[virt-viewer]" and lines[-1] == "", text
    return dict(l.split("=", 1) for l in lines[1:-1])


def relay_listeners(h) -> list[str]:
    out = h.run(["ss", "-Htln", "( sport >= :8090 and sport <= :8099 )"]).stdout
    return [l.split()[3] for l in out.splitlines() if l.strip()]


def connect_from(source: str | None, addr: str, port: int) -> socket.socket:
    s = socket.create_connection((addr, port), timeout=20, source_address=(source, 0) if source else None)
    return s


def rfb_handshake(s: socket.socket) -> str:
    """A viewer's side of RFB 3.8 without authentication; returns the desktop name."""
    buf = bytearray()

    def need(n):
        while len(buf) < n:
            d = s.recv(65536)
            assert d, "relay closed the session"
            buf.extend(d)
        out = bytes(buf[:n])
        del buf[:n]
        return out
    assert need(12) == b"RFB 003.008\n"
    s.sendall(b"RFB 003.008\n")
    types = need(need(1)[0])
    assert 1 in types
    s.sendall(b"\x01")
    assert need(4) == b"\x00\x00\x00\x00"
    s.sendall(b"\x01")
    init = need(24)
    assert int.from_bytes(init[0:2], "big") > 0
    return need(int.from_bytes(init[20:24], "big")).decode()


@pytest.fixture(scope="module")
def short_wait_proxy(bed):
    """A second proxy on 8183 (plain HTTP) whose relays wait 3 seconds, and a second
    address for the test client."""
    h = bed.hosts[0]
    bed.switch_run(["ip", "addr", "add", f"{STRANGER}/24", "dev", "br0"])
    tbmod._write(h.path("/etc/tarvo/vncproxy.json"), json.dumps(
        {"listen_address": "0.0.0.0:8183", "require_tls": False, "viewer_accept_wait_seconds": 3}))
    log = "/var/log/vncproxy-short.out"
    try:
        h.start_daemon("short", [str(BIN / "tarvo-vncproxy")], log=log,
                       env={"PATH": "/VMSTORE/fakebin:/usr/sbin:/usr/bin:/sbin:/bin"})
        tbmod._wait_for(lambda: h.run(["ss", "-Htln", "sport = :8183"]).stdout.strip(), 30, 0.1, "short proxy")
    finally:
        h.path("/etc/tarvo/vncproxy.json").unlink()
    try:
        yield lambda: h.path(log).read_text(errors="replace")
    finally:
        h.stop_daemon("short")


def test_viewer_file_and_rfb_session_through_the_relay(bed, short_wait_proxy):
    h = bed.hosts[0]
    tbmod._wait_for(lambda: not relay_listeners(h), 40, 0.2, "relay ports free")
    r = viewer_file(bed, VM)
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/x-virt-viewer"
    assert r.headers["content-disposition"] == f'attachment; filename="{VM}.vv"'
    vv = parse_viewer_file(r.text)
    assert vv == {"type": "vnc", "host": h.addr, "port": "8090", "title": f"{VM} - Tarvo-HV",
                  "delete-this-file": "1"}
    assert relay_listeners(h) == ["0.0.0.0:8090"]

    def session():
        # Another address is shut out and the session stays for the requester.
        with connect_from(STRANGER, vv["host"], int(vv["port"])) as other:
            assert other.recv(100) == b""
        with connect_from(None, vv["host"], int(vv["port"])) as s:
            return rfb_handshake(s)
    assert VM in in_switch(bed, session)
    tbmod._wait_for(lambda: not relay_listeners(h), 20, 0.1, "port released after the session")
    log = proxy_log(h)
    assert f"[SECURITY] Connessione al relay viewer della VM '{VM}' (porta 8090) da {STRANGER}:" in log
    assert f"[VIEWER] Sessione viewer nativo avviata per la VM '{VM}' (porta esterna 8090 -> 127.0.0.1:59" in log
    assert f"[VIEWER] Sessione viewer nativo chiusa per la VM '{VM}' (porta 8090)" in log


@pytest.mark.skipif(not shutil.which("vncsnapshot"), reason="vncsnapshot not installed")
def test_vncsnapshot_takes_a_picture_through_the_relay(bed):
    h = bed.hosts[0]
    tbmod._wait_for(lambda: not relay_listeners(h), 40, 0.2, "relay ports free")
    vv = parse_viewer_file(viewer_file(bed, VM).text)
    shot = bed.base / "relay.jpg"
    r = bed.switch_run(["vncsnapshot", "-quiet", f"{vv['host']}:{int(vv['port']) - 5900}", str(shot)],
                       check=False, timeout=60)
    assert r.returncode == 0, r.stderr
    assert shot.read_bytes()[:2] == b"\xff\xd8"  # a JPEG picture
    tbmod._wait_for(lambda: not relay_listeners(h), 20, 0.1, "port released after the session")


def test_eleven_requests_ten_ports_then_503_and_the_wait_releases_them(bed, short_wait_proxy):
    h = bed.hosts[0]
    tbmod._wait_for(lambda: not relay_listeners(h), 40, 0.2, "relay ports free")
    answers = [viewer_file(bed, VM, 8183, "http") for _ in range(11)]
    assert [a.status_code for a in answers] == [200] * 10 + [503]
    assert [parse_viewer_file(a.text)["port"] for a in answers[:10]] == [str(p) for p in range(8090, 8100)]
    assert answers[10].text == '{"error": "nessuna porta disponibile per il viewer nativo, riprovare tra poco"}\n'
    assert sorted(relay_listeners(h)) == [f"0.0.0.0:{p}" for p in range(8090, 8100)]
    tbmod._wait_for(lambda: not relay_listeners(h), 30, 0.2, "ports released after the wait")
    log = short_wait_proxy()
    assert (f"[VIEWER] Impossibile avviare il relay per '{VM}': nessuna porta libera nel range 8090-8099 per il "
            "viewer nativo: listen tcp 0.0.0.0:8099: bind: Address already in use") in log
    for p in range(8090, 8100):
        assert f"[VIEWER] Nessuna connessione ricevuta entro 3s sulla porta {p} (VM '{VM}'): porta rilasciata." in log

    # A viewer that comes after the wait finds the port closed.
    vv = parse_viewer_file(viewer_file(bed, VM, 8183, "http").text)
    tbmod._wait_for(lambda: not relay_listeners(h), 30, 0.2, "port released after the wait")
    with pytest.raises(ConnectionRefusedError):
        in_switch(bed, lambda: connect_from(None, vv["host"], int(vv["port"])).close())


def test_stopped_vm_gives_404_and_opens_no_port(bed):
    h = bed.hosts[0]
    bed.write_domain_xml("vp-off")
    h.virsh("define", "/VMSTORE/vms-xml/vp-off.xml")
    tbmod._wait_for(lambda: not relay_listeners(h), 40, 0.2, "relay ports free")
    for vm in ("vp-off", "nosuchvm"):
        r = viewer_file(bed, vm)
        assert (r.status_code, r.text) == (404, '{"error": "VM non trovata o spenta"}\n'), vm
        assert relay_listeners(h) == [], vm

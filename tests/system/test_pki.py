"""tarvo-pki end to end: certificates checked with the openssl command-line tool.

Every run of the program happens in a private mount namespace with a copy-on-write
overlay on /etc and temporary directories bind-mounted on /VMSTORE and /var/log, so the
machine's /etc/tarvo, /etc/cockpit and /VMSTORE/.pki are never touched. Inside, /etc/tarvo
starts empty and /etc/cockpit absent whatever the machine has there. The overlay's upper
directory shows from outside exactly what the program wrote under /etc.
"""

import datetime
import json
import os
import re
import shutil
import stat
import subprocess
import textwrap
import time

import pytest

from testbed import BIN, absent_in_overlay, fresh_in_overlay, is_whiteout

PKI = os.path.abspath(os.path.join(BIN, "tarvo-pki"))

REAL_PATHS = ["/etc/tarvo", "/etc/cockpit", "/VMSTORE/.pki"]

USAGE = (
    "Usage: tarvo-pki {ca [--force] |\n"
    "                   node <name> [extra SANs...] |\n"
    "                   cockpit <name> [extra SANs...] |\n"
    "                   token [--to host1,host2,...] |\n"
    "                   api-token [--to host1,host2,...]}\n"
)

CA_REFUSAL = (
    "[FATAL] A CA already exists at /VMSTORE/.pki/ca.crt / ca.key.\n"
    "Regenerating it would invalidate every certificate already signed by the current CA\n"
    "(every node's boot.crt, every Cockpit certificate) - they would all need to be reissued.\n"
    "Since the CA lives on shared storage, this check protects the WHOLE cluster, not just\n"
    "this node - running 'ca' from a different node will still correctly detect it.\n"
    "If you really intend to replace the CA cluster-wide, rerun as: tarvo-pki ca --force\n"
)

CA_NOT_FOUND = (
    "[FATAL] CA not found in /VMSTORE/.pki (is shared storage mounted?). "
    "Run 'tarvo-pki ca' first (once, cluster-wide).\n"
)

SANDBOX_SCRIPT = r"""
umask 022
/bin/mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SB_UP,workdir=$SB_WORK" /etc || exit 97
/bin/mount --bind "$SB_VMSTORE" /VMSTORE || exit 97
/bin/mount --bind "$SB_LOG" /var/log || exit 97
exec "$@"
"""

# Stand-ins for ssh and scp: record argv (and, for scp, what the copied files hold) and
# fail for the hosts the tests name as broken.
STAND_IN = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    argv = sys.argv[:]
    argv[0] = os.path.basename(argv[0])
    entry = {"argv": argv}
    if argv[0] == "scp":
        entry["contents"] = {f: open(f).read() for f in argv[2:-1]}
    with open(%(log)r, "a") as f:
        f.write(json.dumps(entry) + "\\n")
    if argv[0] == "ssh" and argv[5] == "root@ghost":
        sys.stderr.write("ssh: Could not resolve hostname ghost: Name or service not known\\n")
        sys.exit(255)
    if argv[0] == "scp" and argv[-1].startswith("root@full:"):
        sys.stdout.write("scp: /etc/tarvo/boot.token: No space left on device\\n")
        sys.exit(1)
    """)


def _snapshot(paths):
    out = {}
    for p in paths:
        try:
            st = os.lstat(p)
            out[p] = (st.st_mode, st.st_mtime_ns, st.st_ino)
        except FileNotFoundError:
            out[p] = None
    return out


@pytest.fixture(scope="module", autouse=True)
def machine_untouched():
    # /VMSTORE is only a mount point here; it stays in place (never rmdir a mount point
    # other namespaces may be using).
    os.makedirs("/VMSTORE", exist_ok=True)
    before = _snapshot(REAL_PATHS)
    yield
    assert _snapshot(REAL_PATHS) == before


class Sandbox:
    def __init__(self, root):
        self.root = root
        self.up = os.path.join(root, "etc-up")
        self.work = os.path.join(root, "etc-work")
        self.vmstore = os.path.join(root, "vmstore")
        self.bin = os.path.join(root, "bin")
        self.log = os.path.join(root, "log")
        self.calls_log = os.path.join(root, "calls.jsonl")
        for d in (self.up, self.work, self.vmstore, self.log, self.bin):
            os.makedirs(d)
        fresh_in_overlay(self.up, "tarvo")
        absent_in_overlay(self.up, "cockpit")
        for name in ("ssh", "scp"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(STAND_IN % {"log": self.calls_log})
            os.chmod(path, 0o755)

    def run(self, *args, path=None):
        if path is None:
            path = self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        env = dict(os.environ, SB_UP=self.up, SB_WORK=self.work, SB_VMSTORE=self.vmstore, SB_LOG=self.log,
                   PATH=path)
        r = subprocess.run(
            ["/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             SANDBOX_SCRIPT, "sh", PKI, *args],
            env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode != 97, "sandbox mounts failed: " + r.stderr
        return r

    def path(self, real):
        """Where a path the program wrote inside the sandbox lies outside it."""
        if real.startswith("/etc/"):
            return os.path.join(self.up, real[len("/etc/"):])
        if real == "/VMSTORE" or real.startswith("/VMSTORE/"):
            return self.vmstore + real[len("/VMSTORE"):]
        raise ValueError(real)

    def read(self, real, mode="r"):
        with open(self.path(real), mode) as f:
            return f.read()

    def mode(self, real):
        return stat.S_IMODE(os.stat(self.path(real)).st_mode)

    def exists(self, real):
        p = self.path(real)
        return os.path.exists(p) and not is_whiteout(p)

    def calls(self):
        if not os.path.exists(self.calls_log):
            return []
        with open(self.calls_log) as f:
            return [json.loads(line) for line in f]

    def seed_ca(self, ca, files=("ca.crt", "ca.key")):
        os.makedirs(os.path.join(self.vmstore, ".pki"), mode=0o700, exist_ok=True)
        for name in files:
            shutil.copy2(os.path.join(ca, name), os.path.join(self.vmstore, ".pki", name))


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(str(tmp_path))


def openssl(*args, check=True):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def x509(path, *opts):
    return openssl("x509", "-in", path, "-noout", *opts).stdout


def cert_time(path, which):
    line = x509(path, "-" + which).strip()  # notBefore=Dec 15 13:40:54 2026 GMT
    text = line.split("=", 1)[1]
    return int(datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y GMT")
               .replace(tzinfo=datetime.timezone.utc).timestamp())


def check_validity(path, t0, t1):
    not_before = cert_time(path, "startdate")
    assert t0 - 300 - 1 <= not_before <= t1 - 300
    # 825 days on the local calendar from the moment of issue.
    issued = datetime.datetime.fromtimestamp(not_before + 300)
    assert cert_time(path, "enddate") == int((issued + datetime.timedelta(days=825)).timestamp())


def serial_of(path):
    value = int(x509(path, "-serial").strip().split("=", 1)[1], 16)
    assert 0 <= value < 2 ** 128
    return value


def check_rsa_key(key_path, cert_path, bits):
    with open(key_path) as f:
        pem = f.read()
    assert pem.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert pem.count("-----BEGIN") == 1
    assert openssl("rsa", "-in", key_path, "-check", "-noout").stdout == "RSA key ok\n"
    assert f"Private-Key: ({bits} bit, 2 primes)" in openssl("rsa", "-in", key_path, "-noout", "-text").stdout
    key_mod = openssl("rsa", "-in", key_path, "-noout", "-modulus").stdout
    assert key_mod == x509(cert_path, "-modulus")


def extensions(path):
    """The extension block of `openssl x509 -text`, as name -> (critical, value)."""
    text = x509(path, "-text")
    assert "Version: 3 (0x2)" in text
    assert text.count("Signature Algorithm: sha256WithRSAEncryption") == 2
    block = text.split("X509v3 extensions:\n", 1)[1].split("Signature Algorithm:", 1)[0]
    exts = {}
    for m in re.finditer(r"^ {12}(X509v3 [^:]+|[A-Za-z ]+):( critical)? ?\n((?: {16}.*\n)+)", block, re.M):
        exts[m.group(1)] = (bool(m.group(2)), " ".join(l.strip() for l in m.group(3).splitlines()))
    return exts


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    """One CA made by the program, for the tests that only need one to exist."""
    sb = Sandbox(str(tmp_path_factory.mktemp("ca")))
    t0 = int(time.time())
    r = sb.run("ca")
    t1 = int(time.time())
    assert r.returncode == 0, r.stderr
    return sb, r, t0, t1


def test_ca_creation(ca):
    sb, r, t0, t1 = ca
    assert r.stderr == ""
    assert r.stdout == (
        "CA generated on shared storage: /VMSTORE/.pki/ca.crt (private key: /VMSTORE/.pki/ca.key).\n"
        "\n"
        "This only needs to be done ONCE, ever, for the whole cluster - shared storage means\n"
        "every node can already reach it. Next, on EVERY node (including this one), run locally:\n"
        "  tarvo-pki node $(hostname) <management-IP>\n"
        "  tarvo-pki cockpit $(hostname) <management-IP>\n"
        "Each node signs its own certificate and installs a local copy of ca.crt automatically -\n"
        "nothing needs to be copied between nodes for this part.\n")
    assert sb.mode("/VMSTORE/.pki") == 0o700
    assert sb.mode("/VMSTORE/.pki/ca.crt") == 0o644
    assert sb.mode("/VMSTORE/.pki/ca.key") == 0o600
    # Made on every run, "ca" included.
    assert sb.mode("/etc/tarvo/pki") == 0o755
    assert os.listdir(sb.path("/etc/tarvo/pki")) == []

    crt = sb.path("/VMSTORE/.pki/ca.crt")
    assert sb.read("/VMSTORE/.pki/ca.crt").count("-----BEGIN CERTIFICATE-----") == 1
    assert x509(crt, "-subject") == "subject=O = Tarvo-HV, CN = Tarvo-HV Internal CA\n"
    assert x509(crt, "-issuer") == "issuer=O = Tarvo-HV, CN = Tarvo-HV Internal CA\n"
    check_validity(crt, t0, t1)
    serial_of(crt)
    check_rsa_key(sb.path("/VMSTORE/.pki/ca.key"), crt, 4096)
    exts = extensions(crt)
    assert exts["X509v3 Key Usage"] == (True, "Digital Signature, Certificate Sign, CRL Sign")
    assert exts["X509v3 Basic Constraints"] == (True, "CA:TRUE")
    assert "X509v3 Extended Key Usage" not in exts
    assert "X509v3 Subject Alternative Name" not in exts
    assert openssl("verify", "-CAfile", crt, crt).stdout == f"{crt}: OK\n"


def check_host_cert(sb, ca_sb, cert, key, cn, san, t0, t1):
    crt = sb.path(cert)
    assert sb.mode(cert) == 0o644
    assert sb.mode(key) == 0o600
    assert x509(crt, "-subject") == f"subject=O = Tarvo-HV, CN = {cn}\n"
    assert x509(crt, "-issuer") == "issuer=O = Tarvo-HV, CN = Tarvo-HV Internal CA\n"
    check_validity(crt, t0, t1)
    check_rsa_key(sb.path(key), crt, 2048)
    exts = extensions(crt)
    assert exts["X509v3 Key Usage"] == (True, "Digital Signature, Key Encipherment")
    assert exts["X509v3 Extended Key Usage"] == (False, "TLS Web Server Authentication, TLS Web Client Authentication")
    assert "X509v3 Basic Constraints" not in exts
    assert exts["X509v3 Subject Alternative Name"] == (False, san)
    ca_crt = ca_sb.path("/VMSTORE/.pki/ca.crt")
    # One certificate serves and is presented as a client in mutual TLS.
    for purpose in ("sslserver", "sslclient"):
        r = openssl("verify", "-CAfile", ca_crt, "-purpose", purpose, crt)
        assert r.stdout == f"{crt}: OK\n"
    # The local copy of the CA certificate is the shared one, byte for byte.
    assert sb.read("/etc/tarvo/pki/ca.crt") == ca_sb.read("/VMSTORE/.pki/ca.crt")
    assert sb.mode("/etc/tarvo/pki/ca.crt") == 0o644
    return serial_of(crt)


@pytest.mark.parametrize("args,cn,san", [
    (["node-a", "10.0.1.5", "node-a-alias"], "node-a", "DNS:node-a, DNS:node-a-alias, IP Address:10.0.1.5"),
    # The name is a DNS name even when it looks like an address.
    (["10.0.1.5"], "10.0.1.5", "DNS:10.0.1.5"),
    (["n1", "fd00::5", "10.0.0.9", "n1.lan"], "n1", "DNS:n1, DNS:n1.lan, IP Address:FD00:0:0:0:0:0:0:5, IP Address:10.0.0.9"),
])
def test_node_certificate(sandbox, ca, args, cn, san):
    ca_sb = ca[0]
    sandbox.seed_ca(ca_sb.path("/VMSTORE/.pki"))
    t0 = int(time.time())
    r = sandbox.run("node", *args)
    t1 = int(time.time())
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout == (
        f"Certificate for '{cn}' generated and installed: /etc/tarvo/pki/boot.crt / /etc/tarvo/pki/boot.key\n"
        "Local copy of ca.crt refreshed at /etc/tarvo/pki/ca.crt.\n")
    assert sandbox.mode("/etc/tarvo/pki") == 0o755
    serial = check_host_cert(sandbox, ca_sb, "/etc/tarvo/pki/boot.crt", "/etc/tarvo/pki/boot.key",
                             cn, san, t0, t1)
    assert serial != serial_of(ca_sb.path("/VMSTORE/.pki/ca.crt"))


def test_node_reissue_replaces_key_and_keeps_file_modes(sandbox, ca):
    sandbox.seed_ca(ca[0].path("/VMSTORE/.pki"))
    assert sandbox.run("node", "node-a", "10.0.1.5").returncode == 0
    old_key = sandbox.read("/etc/tarvo/pki/boot.key")
    old_serial = serial_of(sandbox.path("/etc/tarvo/pki/boot.crt"))
    os.chmod(sandbox.path("/etc/tarvo/pki/boot.key"), 0o640)
    assert sandbox.run("node", "node-a", "10.0.1.5").returncode == 0
    assert sandbox.read("/etc/tarvo/pki/boot.key") != old_key
    assert serial_of(sandbox.path("/etc/tarvo/pki/boot.crt")) != old_serial
    assert sandbox.mode("/etc/tarvo/pki/boot.key") == 0o640
    check_rsa_key(sandbox.path("/etc/tarvo/pki/boot.key"), sandbox.path("/etc/tarvo/pki/boot.crt"), 2048)


def test_cockpit_certificate(sandbox, ca):
    ca_sb = ca[0]
    sandbox.seed_ca(ca_sb.path("/VMSTORE/.pki"))
    t0 = int(time.time())
    r = sandbox.run("cockpit", "node-a", "10.0.1.5")
    t1 = int(time.time())
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        "Cockpit certificate for 'node-a' installed:\n"
        "  /etc/cockpit/ws-certs.d/10-tarvo-hv.cert\n"
        "  /etc/cockpit/ws-certs.d/10-tarvo-hv.key\n"
        "This takes priority over Cockpit's built-in self-signed certificate (0-self-signed.cert)\n"
        "because Cockpit picks the alphabetically LAST *.cert file in /etc/cockpit/ws-certs.d.\n"
        "\n"
        "Restart Cockpit to make sure it picks up the new certificate:\n"
        "  systemctl restart cockpit\n"
        "\n"
        "Browsers will still show a trust warning until /etc/tarvo/pki/ca.crt is imported into the\n"
        "trust store of administrator workstations (or replaced with an organization-issued\n"
        "certificate for this purpose) - the same CA already used for inter-node communication.\n")
    assert sandbox.mode("/etc/cockpit/ws-certs.d") == 0o755
    check_host_cert(sandbox, ca_sb, "/etc/cockpit/ws-certs.d/10-tarvo-hv.cert",
                    "/etc/cockpit/ws-certs.d/10-tarvo-hv.key", "node-a",
                    "DNS:node-a, IP Address:10.0.1.5", t0, t1)
    assert not sandbox.exists("/etc/tarvo/pki/boot.crt")


@pytest.fixture(scope="module")
def foreign_ca(tmp_path_factory):
    """A CA made by another tool with only the key usage and basic constraints of the
    program's own, no key identifiers."""
    d = str(tmp_path_factory.mktemp("foreign-ca"))
    sb = Sandbox(d)
    pki = os.path.join(d, "pki")
    os.makedirs(pki)
    cnf = os.path.join(d, "req.cnf")
    with open(cnf, "w") as f:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n")
    openssl("genrsa", "-traditional", "-out", os.path.join(pki, "ca.key"), "2048")
    openssl("req", "-x509", "-new", "-key", os.path.join(pki, "ca.key"), "-config", cnf,
            "-subj", "/O=Tarvo-HV/CN=Tarvo-HV Internal CA", "-days", "30", "-sha256",
            "-addext", "keyUsage=critical,digitalSignature,keyCertSign,cRLSign",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "subjectKeyIdentifier=none", "-addext", "authorityKeyIdentifier=none",
            "-out", os.path.join(pki, "ca.crt"))
    assert "Key Identifier" not in x509(os.path.join(pki, "ca.crt"), "-text")
    sb.seed_ca(pki)
    return sb


@pytest.mark.parametrize("sub,cert", [("node", "/etc/tarvo/pki/boot.crt"),
                                      ("cockpit", "/etc/cockpit/ws-certs.d/10-tarvo-hv.cert")])
def test_issuing_from_ca_without_key_identifiers(sandbox, foreign_ca, sub, cert):
    sandbox.seed_ca(foreign_ca.path("/VMSTORE/.pki"))
    r = sandbox.run(sub, "node-a", "10.0.1.5")
    assert r.returncode == 0, r.stderr
    crt = sandbox.path(cert)
    ca_crt = foreign_ca.path("/VMSTORE/.pki/ca.crt")
    for purpose in ("sslserver", "sslclient"):
        assert openssl("verify", "-CAfile", ca_crt, "-purpose", purpose, crt).stdout == f"{crt}: OK\n"
    exts = extensions(crt)
    assert "X509v3 Authority Key Identifier" not in exts
    assert "X509v3 Subject Key Identifier" in exts


@pytest.mark.parametrize("present", [("ca.crt", "ca.key"), ("ca.key",), ("ca.crt",)])
def test_ca_refuses_to_replace_existing(sandbox, ca, present):
    sandbox.seed_ca(ca[0].path("/VMSTORE/.pki"), present)
    before = {n: sandbox.read("/VMSTORE/.pki/" + n) for n in present}
    r = sandbox.run("ca")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == CA_REFUSAL
    assert sorted(os.listdir(sandbox.path("/VMSTORE/.pki"))) == sorted(present)
    assert {n: sandbox.read("/VMSTORE/.pki/" + n) for n in present} == before
    assert sandbox.mode("/etc/tarvo/pki") == 0o755


@pytest.mark.parametrize("args", [["--force"], ["again", "--force"]])
def test_ca_force_replaces(sandbox, ca, args):
    sandbox.seed_ca(ca[0].path("/VMSTORE/.pki"))
    old_key = sandbox.read("/VMSTORE/.pki/ca.key")
    r = sandbox.run("ca", *args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == (
        "[WARNING] --force given: overwriting the existing CA. Every node's certificate must be\n"
        "reissued (node/cockpit subcommands, run locally on each node) after this.\n")
    assert r.stdout.startswith("CA generated on shared storage: ")
    assert sandbox.read("/VMSTORE/.pki/ca.key") != old_key
    crt = sandbox.path("/VMSTORE/.pki/ca.crt")
    check_rsa_key(sandbox.path("/VMSTORE/.pki/ca.key"), crt, 4096)
    # Certificates of the old CA no longer verify.
    old_crt = ca[0].path("/VMSTORE/.pki/ca.crt")
    assert openssl("verify", "-CAfile", crt, old_crt, check=False).returncode != 0


@pytest.mark.parametrize("sub", ["node", "cockpit"])
@pytest.mark.parametrize("present", [(), ("ca.key",), ("ca.crt",)])
def test_issuing_needs_both_ca_files(sandbox, ca, sub, present):
    sandbox.seed_ca(ca[0].path("/VMSTORE/.pki"), present)
    r = sandbox.run(sub, "node-a", "10.0.1.5")
    assert r.returncode == 1
    assert r.stderr == CA_NOT_FOUND
    assert r.stdout == ""
    assert os.listdir(sandbox.path("/etc/tarvo/pki")) == []
    assert not sandbox.exists("/etc/cockpit")


def test_unreadable_ca_is_fatal(sandbox, ca):
    sandbox.seed_ca(ca[0].path("/VMSTORE/.pki"))
    with open(sandbox.path("/VMSTORE/.pki/ca.crt"), "w") as f:
        f.write("garbage\n")
    r = sandbox.run("node", "node-a")
    assert r.returncode == 1
    assert r.stderr == ("[FATAL] loading CA from shared storage: no PEM data found in "
                        "/VMSTORE/.pki/ca.crt\n")
    assert os.listdir(sandbox.path("/etc/tarvo/pki")) == []


@pytest.mark.parametrize("sub,message", [
    ("node", "Specify this node's hostname or IP, e.g.: tarvo-pki node tarvo-hv-compute1 10.0.1.5"),
    ("cockpit", "Specify this node's hostname or IP as seen by admin browsers, e.g.: "
                "tarvo-pki cockpit tarvo-hv-compute1 10.0.1.5"),
])
def test_issuing_needs_a_name(sandbox, sub, message):
    r = sandbox.run(sub)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"[FATAL] {message}\n")


@pytest.mark.parametrize("args", [[], ["CA"], ["Token"], ["nodes", "x"]])
def test_usage(sandbox, args):
    r = sandbox.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", USAGE)
    # The local directory comes before the subcommand is looked at, so only a run
    # without any argument leaves it alone.
    assert sandbox.exists("/etc/tarvo/pki") == bool(args)
    assert os.listdir(sandbox.vmstore) == []


TOKENS = [
    ("token", "/etc/tarvo/boot.token",
     "Token generated at /etc/tarvo/boot.token.\n"
     "Copy the SAME file to every node (tarvo-boot/tarvo-vncproxy) and to the master "
     "(tarvo-guard, boot_agent_auth_token_file).\n"),
    ("api-token", "/etc/tarvo/guard-api.token",
     "API token generated at /etc/tarvo/guard-api.token.\n"
     "Copy the SAME file to EVERY node (any node can become master, and every node also uses it "
     "to send heartbeats/reports to whichever node is currently master).\n"),
]


@pytest.mark.parametrize("sub,path,lines", TOKENS)
def test_token_file(sandbox, sub, path, lines):
    r = sandbox.run(sub, "ignored-word")
    assert (r.returncode, r.stdout, r.stderr) == (0, lines, "")
    first = sandbox.read(path, "rb")
    assert len(first) == 65
    assert re.fullmatch(rb"[0-9a-f]{64}\n", first)
    assert sandbox.mode(path) == 0o600
    assert sandbox.calls() == []
    # A new run makes a new token; a file whose mode the admin changed keeps it.
    os.chmod(sandbox.path(path), 0o640)
    assert sandbox.run(sub).returncode == 0
    second = sandbox.read(path, "rb")
    assert re.fullmatch(rb"[0-9a-f]{64}\n", second) and second != first
    assert sandbox.mode(path) == 0o640


@pytest.mark.parametrize("args,path", [
    (["token"], "/etc/tarvo/boot.token"),
    (["node", "node-a", "10.0.1.5"], "/etc/tarvo/pki/boot.key"),
])
def test_reissued_secret_loses_others_bits_and_goes_to_root(sandbox, ca, args, path):
    # A secret left readable by others, or owned by another user, is re-issued private
    # to root; the group keeps its bits, as an operator may grant a group read access.
    sandbox.seed_ca(ca[0].path("/VMSTORE/.pki"))
    assert sandbox.run(*args).returncode == 0
    real = sandbox.path(path)
    for mode, owner, want_mode, want_owner in [(0o644, (0, 0), 0o640, (0, 0)),
                                               (0o664, (4321, 4322), 0o660, (0, 4322))]:
        os.chown(real, *owner)
        os.chmod(real, mode)
        before = sandbox.read(path)
        assert sandbox.run(*args).returncode == 0
        st = os.stat(real)
        assert sandbox.read(path) != before
        assert (stat.S_IMODE(st.st_mode), (st.st_uid, st.st_gid)) == (want_mode, want_owner)


@pytest.mark.parametrize("sub,path", [(t[0], t[1]) for t in TOKENS])
@pytest.mark.parametrize("args", [["--to"], ["--to", "node-a", "--to"], ["x", "--to"]])
def test_to_without_value_writes_nothing(sandbox, sub, path, args):
    r = sandbox.run(sub, *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "[FATAL] --to requires a value (a host, or a comma-separated list of hosts)\n"
    assert not sandbox.exists(path)
    assert sandbox.calls() == []


@pytest.mark.parametrize("sub,path", [(t[0], t[1]) for t in TOKENS])
def test_distribution(sandbox, sub, path):
    hosts = " node-a , ,  ghost,full,node-b "
    r = sandbox.run(sub, "--to", "earlier-value", "--to", hosts)
    assert r.returncode == 0, r.stderr
    token = sandbox.read(path)

    def ssh(h):
        return ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", f"root@{h}", "mkdir -p '/etc/tarvo'"]

    def scp(h):
        return ["scp", "-q", path, f"root@{h}:/etc/tarvo/"]

    calls = sandbox.calls()
    assert [c["argv"] for c in calls] == [
        ssh("node-a"), scp("node-a"), ssh("ghost"), ssh("full"), scp("full"), ssh("node-b"), scp("node-b")]
    # What was copied is the token just written.
    assert all(c["contents"] == {path: token} for c in calls if c["argv"][0] == "scp")

    generated = dict((t[0], t[2]) for t in TOKENS)[sub]
    assert r.stdout == (
        generated + "\n"
        f"Distributing {path} to: {hosts}\n"
        "Copying to root@node-a:/etc/tarvo/ ...\n"
        f"  OK: {path} -> node-a:/etc/tarvo/\n"
        "Copying to root@ghost:/etc/tarvo/ ...\n"
        "Copying to root@full:/etc/tarvo/ ...\n"
        "Copying to root@node-b:/etc/tarvo/ ...\n"
        f"  OK: {path} -> node-b:/etc/tarvo/\n")
    assert r.stderr == (
        "[ERROR] Could not reach root@ghost over SSH (check key-based access): exit status 255\n"
        "ssh: Could not resolve hostname ghost: Name or service not known\n\n"
        "[ERROR] scp to full failed: exit status 1\n"
        "scp: /etc/tarvo/boot.token: No space left on device\n\n")


def test_empty_to_value_distributes_nothing(sandbox):
    r = sandbox.run("token", "--to", "")
    assert (r.returncode, r.stdout) == (0, TOKENS[0][2])
    assert sandbox.calls() == []


def test_ssh_missing_from_path_is_reported(sandbox):
    # Only the stand-in scp on PATH: ssh cannot be started at all.
    os.remove(os.path.join(sandbox.bin, "ssh"))
    r = sandbox.run("token", "--to", "node-a", path=sandbox.bin)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("[ERROR] Could not reach root@node-a over SSH (check key-based access): ")
    assert "ssh" in r.stderr.splitlines()[0][len("[ERROR] Could not reach root@node-a"):]
    assert sandbox.exists("/etc/tarvo/boot.token")
    assert sandbox.calls() == []

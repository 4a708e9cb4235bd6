"""The Debian package: installed into a private copy of this machine's /usr, /etc and /var
(overlays in a mount namespace), its programs answer --version, its units pass
systemd-analyze verify, and a purge leaves no file of the package behind."""

import subprocess
import tempfile
from pathlib import Path

import pytest

from testbed import fresh_in_overlay

ROOT = Path(__file__).resolve().parents[2]
ALL_PROGRAMS = ["tarvo-guard", "tarvo-boot", "tarvo-vncproxy", "tarvocmd", "tarvo", "tarvo-pki",
                "tarvo-io", "tarvonet"]
# What this tree builds; the package must carry every one of them.
PROGRAMS = [p for p in ALL_PROGRAMS if (ROOT / "build/bin" / p).exists()]
UNITS = ["tarvo-guard.service", "tarvo-boot.service", "tarvo-vncproxy.service"]
UNIT_DIR = "/usr/lib/systemd/system"
# A unit is verified once its program is built: verify checks that ExecStart exists.
UNIT_PATHS = [f"{UNIT_DIR}/{u}" for u in UNITS if u.removesuffix(".service") in PROGRAMS]

# Runs inside "unshare --mount": every change to /usr, /etc and /var lands in upper
# directories under $1 and vanishes with the namespace.
SCRIPT = r"""
set -eu
work="$1"; deb="$2"
for d in usr etc var; do
  mkdir -p "$work/$d.up" "$work/$d.wk"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/$d.up,workdir=$work/$d.wk" "/$d"
done
dpkg -i "$deb" >/dev/null
echo "== files"; dpkg -L tarvo | tee "$work/list"
echo "== conffiles"; dpkg-query -W -f='${Conffiles}\n' tarvo
echo "== versions"
for p in /usr/sbin/tarvo*; do "$p" --version; done
echo "== help"; /usr/sbin/tarvo-guard --help | head -1
echo "== bad-arg"; /usr/sbin/tarvo-boot --bogus >/dev/null 2>&1 || echo "rc=$?"
echo "== verify"
shift 2
systemd-analyze verify "$@" 2>&1 || echo "verify-rc=$?"
echo "== enabled"
ls /etc/systemd/system/multi-user.target.wants/ 2>/dev/null | grep tarvo || echo none
echo "== rotate"
mkdir -p /var/log/tarvo-hv
exec 3>>/var/log/tarvo-boot.log
echo before >&3
logrotate -f /etc/logrotate.d/tarvo
echo after >&3
exec 3>&-
echo "live: $(cat /var/log/tarvo-boot.log | tr -d '\0' | tr '\n' ' ')"
echo "old: $(cat /var/log/tarvo-boot.log.1 | tr '\n' ' ')"
dpkg --purge tarvo >/dev/null
echo "== left"
dpkg -L tarvo 2>/dev/null || true
while read -r f; do if [ -f "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done < "$work/list"
"""


def find_deb() -> Path:
    debs = sorted((ROOT / "build").glob("tarvo_*.deb"), key=lambda p: p.stat().st_mtime)
    if not debs:
        pytest.fail("no package in build/: scripts/test.sh builds it with cpack")
    return debs[-1]


@pytest.fixture(scope="module")
def sections():
    deb = find_deb()
    with tempfile.TemporaryDirectory(prefix="tarvo-pkg-") as work:
        # An installed Tarvo's configuration and logs stay out of the package's trial.
        fresh_in_overlay(Path(work) / "etc.up", "tarvo")
        fresh_in_overlay(Path(work) / "var.up", "log")
        res = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                              SCRIPT, "pkg", work, str(deb), *UNIT_PATHS],
                             capture_output=True, text=True, timeout=120)
        assert res.returncode == 0, res.stderr
        out = {}
        cur = None
        for line in res.stdout.splitlines():
            if line.startswith("== "):
                cur = line[3:]
                out[cur] = []
            elif cur:
                out[cur].append(line)
        return out


def test_installs_the_programs_units_examples_and_docs(sections):
    files = set(sections["files"])
    for p in PROGRAMS:
        assert f"/usr/sbin/{p}" in files, p
    for u in UNITS:
        assert f"{UNIT_DIR}/{u}" in files
    for ex in ["tarvo-guard/guard.json.example", "tarvo-boot/boot.json.example",
               "tarvo-vncproxy/vncproxy.json.example"]:
        if (ROOT / ex).exists():
            assert f"/usr/share/doc/tarvo/examples/{Path(ex).name}" in files
    assert "/usr/share/doc/tarvo/operators-guide.md" in files
    assert "/usr/share/doc/tarvo/copyright" in files
    assert "/usr/share/tarvo/lock-check" in files
    # Only the log rotation is a conffile; the configuration stays the administrator's.
    assert [c.split()[0] for c in sections["conffiles"] if c.strip()] == ["/etc/logrotate.d/tarvo"]
    assert not any(f.startswith("/etc/tarvo") for f in files)


def test_every_program_answers_version(sections):
    versions = sections["versions"]
    assert len(versions) == len(PROGRAMS)
    for line in versions:
        name, version = line.split()
        assert name in PROGRAMS and version.count(".") == 2, line
    assert sections["help"][0].startswith("Usage: tarvo-guard [--version | --help]")
    assert sections["bad-arg"] == ["rc=2"]


def test_units_verify_and_are_not_enabled(sections):
    assert sections["verify"] == [], sections["verify"]
    assert sections["enabled"] == ["none"]


def test_rotation_keeps_the_writer_on_the_live_file(sections):
    # A writer that keeps its descriptor, as the services do, goes on at the start of
    # the same file; the old lines are in the rotated copy.
    assert sections["rotate"] == ["live: after ", "old: before "]


def test_purge_leaves_nothing_of_the_package(sections):
    assert sections["left"] == []


def test_units_wait_for_configuration_and_storage():
    guard = (ROOT / "packaging/systemd/tarvo-guard.service").read_text()
    assert "ConditionPathExists=/etc/tarvo/guard.json" in guard
    assert "RequiresMountsFor=/VMSTORE" in guard
    assert "Restart=on-failure" in guard
    for u in UNITS:
        text = (ROOT / "packaging/systemd" / u).read_text()
        assert "ConditionPathExists=/etc/tarvo/" in text, u
        assert "After=network-online.target" in text, u

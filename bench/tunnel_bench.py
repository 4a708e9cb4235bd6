#!/usr/bin/env python3
"""Console tunnel benchmark: tarvo-vncproxy against raw TCP and Debian's websockify,
in one run, rounds in rotated order. Not part of the tests.

    sudo bench/tunnel_bench.py [--bytes MiB] [--rounds N] [--rtt N] [--idle N]

Runs in private mount and network namespaces (loopback only): a stand-in VNC source
sends a requested number of bytes or echoes, and one client measures, for each path,
throughput of VNC-to-browser data, the time to open a tunnel and receive the greeting,
round trips of 16-byte messages (p50, p99), CPU seconds of the relay per GiB, and the
memory (PSS) each idle tunnel adds to the relay. Both relays run over plain HTTP.
"""

import argparse
import base64
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PROXY = Path(os.environ.get("TARVO_BIN", ROOT / "build" / "bin")) / "tarvo-vncproxy"
BLAST_PORT, ECHO_PORT = 5901, 5902
PROXY_PORT, WSFY_BLAST, WSFY_ECHO = 8081, 6901, 6902
GREETING = b"RFB 003.008\n"
CHUNK = bytes(range(256)) * 1024


# ---------------------------------------------------------------- stand-in VNC source

def stand_in():
    def serve(port, fn):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(512)
        while True:
            c, _ = s.accept()
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=fn, args=(c,), daemon=True).start()

    def blast(c):
        try:
            c.sendall(GREETING)
            n = struct.unpack(">Q", recv_exact(c, 8))[0]
            view = memoryview(CHUNK)
            while n > 0:
                k = min(n, len(CHUNK))
                c.sendall(view[:k])
                n -= k
            c.recv(1)
        except (OSError, EOFError):  # readiness probes connect and leave at once
            pass
        c.close()

    def echo(c):
        try:
            c.sendall(GREETING)
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        c.close()
    threading.Thread(target=serve, args=(BLAST_PORT, blast), daemon=True).start()
    serve(ECHO_PORT, echo)


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise EOFError("closed")
        buf += d
    return bytes(buf)


# ---------------------------------------------------------------- clients

class Raw:
    """A plain TCP connection to the stand-in."""
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def send(self, data):
        self.s.sendall(data)

    def recv_some(self):
        d = self.s.recv(1 << 20)
        if not d:
            raise EOFError("closed")
        return d

    def recv_exact(self, n):
        while len(self.buf) < n:
            self.buf += self.recv_some()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def drain(self, nbytes):
        """Receives nbytes of payload without keeping them: the client must not be what
        limits the figure."""
        got = len(self.buf)
        self.buf.clear()
        view = memoryview(bytearray(1 << 20))
        while got < nbytes:
            n = self.s.recv_into(view)
            if not n:
                raise EOFError("closed")
            got += self.payload_in(view, n)

    def payload_in(self, view, n):
        return n

    def close(self):
        self.s.close()


class WS(Raw):
    """A minimal WebSocket client: masked binary frames out, payloads of any frames in."""
    def __init__(self, port, path):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        f"Sec-WebSocket-Protocol: binary\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = bytearray()
        while b"\r\n\r\n" not in head:
            d = self.s.recv(4096)
            if not d:
                raise EOFError("handshake refused")
            head += d
        h, _, rest = bytes(head).partition(b"\r\n\r\n")
        if b" 101 " not in h.split(b"\r\n")[0]:
            raise RuntimeError(h.decode(errors="replace"))
        self.raw = bytearray(rest)
        self.buf = bytearray()

    def send(self, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", n))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.s.sendall(head + mask + masked)

    def drain(self, nbytes):
        self.skip = 0  # payload bytes of the current frame still to come
        self.head = bytearray()
        with memoryview(self.raw) as view:
            got = self.payload_in(view, len(self.raw))
        self.raw.clear()
        super().drain(nbytes - got)

    def payload_in(self, view, n):
        """Counts the payload bytes among n received ones, parsing only frame heads."""
        got, i = 0, 0
        while i < n:
            if self.skip:
                k = min(self.skip, n - i)
                self.skip -= k
                got += k
                i += k
                continue
            prev = len(self.head)
            self.head += view[i:i + 10 - prev]
            size = self.head[1] & 0x7F if len(self.head) >= 2 else None
            need = 2 if size is None else 2 + {126: 2, 127: 8}.get(size, 0)
            if len(self.head) < need:
                i = n  # the head goes on in the next read
                continue
            if size == 126:
                size = struct.unpack(">H", self.head[2:4])[0]
            elif size == 127:
                size = struct.unpack(">Q", self.head[2:10])[0]
            i += need - prev
            self.head.clear()
            self.skip = size
        return got

    def recv_some(self):
        while True:
            if len(self.raw) >= 2:
                n = self.raw[1] & 0x7F
                off = 2
                if n == 126:
                    if len(self.raw) < 4:
                        n = None
                    else:
                        n, off = struct.unpack(">H", self.raw[2:4])[0], 4
                elif n == 127:
                    if len(self.raw) < 10:
                        n = None
                    else:
                        n, off = struct.unpack(">Q", self.raw[2:10])[0], 10
                if n is not None and len(self.raw) >= off + n:
                    payload = bytes(self.raw[off:off + n])
                    del self.raw[:off + n]
                    return payload
            d = self.s.recv(1 << 20)
            if not d:
                raise EOFError("closed")
            self.raw += d


def client(kind, target):
    if kind == "raw":
        return Raw(BLAST_PORT if target == "blast" else ECHO_PORT)
    if kind == "tarvo":
        return WS(PROXY_PORT, f"/api/v1/vm/novnc?vmname={target}")
    return WS(WSFY_BLAST if target == "blast" else WSFY_ECHO, "/")


# ---------------------------------------------------------------- measures

def relay_pids(kind, procs):
    roots = {"tarvo": [procs["tarvo"].pid], "websockify": [procs["wsfy_blast"].pid, procs["wsfy_echo"].pid],
             "raw": []}[kind]
    pids = set(roots)
    changed = True
    while changed:
        changed = False
        for p in Path("/proc").iterdir():
            if not p.name.isdigit() or int(p.name) in pids:
                continue
            try:
                ppid = int((p / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid in pids:
                pids.add(int(p.name))
                changed = True
    return pids


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            f = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])
        except (OSError, IndexError):
            pass
    return total / tick


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def throughput(kind, procs, nbytes):
    c = client(kind, "blast")
    c.recv_exact(len(GREETING))
    pids = relay_pids(kind, procs)
    cpu0 = cpu_seconds(pids)
    t0 = time.perf_counter()
    c.send(struct.pack(">Q", nbytes))
    c.drain(nbytes)
    dt = time.perf_counter() - t0
    cpu = cpu_seconds(relay_pids(kind, procs) | pids) - cpu0
    c.close()
    return nbytes / dt / 2**20, cpu / (nbytes / 2**30)


def open_time(kind, n=50):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c = client(kind, "echo")
        c.recv_exact(len(GREETING))
        times.append(time.perf_counter() - t0)
        c.close()
    return statistics.median(times) * 1000


def round_trips(kind, n):
    c = client(kind, "echo")
    c.recv_exact(len(GREETING))
    msg = b"x" * 16
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.send(msg)
        c.recv_exact(16)
        times.append(time.perf_counter() - t0)
    c.close()
    times.sort()
    return times[len(times) // 2] * 1e6, times[int(len(times) * 0.99)] * 1e6


def idle_pss(kind, procs, n):
    base = pss_kib(relay_pids(kind, procs))
    conns = []
    for _ in range(n):
        c = client(kind, "echo")
        c.recv_exact(len(GREETING))
        conns.append(c)
    time.sleep(1)
    after = pss_kib(relay_pids(kind, procs))
    for c in conns:
        c.close()
    time.sleep(1)
    return (after - base) / n


# ---------------------------------------------------------------- set-up

def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    etc = Path(tempfile.mkdtemp(prefix="tarvo-bench-etc-"))
    fakebin = etc / "bin"
    fakebin.mkdir()
    (fakebin / "virsh").write_text('#!/bin/sh\nfor n; do :; done\ncase "$n" in blast) echo :1;; echo) echo :2;; *) exit 1;; esac\n')
    (fakebin / "virsh").chmod(0o755)
    (etc / "vncproxy.json").write_text('{"require_tls": false, "require_auth": false, "listen_address": "127.0.0.1:8081"}')
    subprocess.run(["mount", "--bind", str(etc), "/etc/tarvo"], check=True)
    threading.Thread(target=stand_in, daemon=True).start()
    env = dict(os.environ, PATH=f"{fakebin}:/usr/sbin:/usr/bin:/sbin:/bin")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = {
        "tarvo": subprocess.Popen([str(PROXY)], env=env, **quiet),
        "wsfy_blast": subprocess.Popen(["websockify", f"127.0.0.1:{WSFY_BLAST}", f"127.0.0.1:{BLAST_PORT}"], **quiet),
        "wsfy_echo": subprocess.Popen(["websockify", f"127.0.0.1:{WSFY_ECHO}", f"127.0.0.1:{ECHO_PORT}"], **quiet),
    }
    try:
        for port in (BLAST_PORT, ECHO_PORT, PROXY_PORT, WSFY_BLAST, WSFY_ECHO):
            deadline = time.time() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.1)
        run(args, procs)
    finally:
        for p in procs.values():
            p.terminate()
            p.wait(10)
        shutil.rmtree(etc, ignore_errors=True)


def run(args, procs):
    kinds = ["tarvo", "websockify", "raw"]
    res = {k: {"mib_s": [], "cpu_gib": [], "open_ms": [], "p50": [], "p99": []} for k in kinds}
    nbytes = args.bytes * 2**20
    for r in range(args.rounds):
        order = kinds[r % 3:] + kinds[:r % 3]
        for k in order:
            mib_s, cpu = throughput(k, procs, nbytes)
            res[k]["mib_s"].append(mib_s)
            res[k]["cpu_gib"].append(cpu)
            res[k]["open_ms"].append(open_time(k))
            p50, p99 = round_trips(k, args.rtt)
            res[k]["p50"].append(p50)
            res[k]["p99"].append(p99)
        print(f"round {r + 1} ({' '.join(order)}) done", flush=True)
    pss = {k: idle_pss(k, procs, args.idle) for k in ("tarvo", "websockify")}
    med = {k: {m: statistics.median(v) for m, v in res[k].items()} for k in kinds}
    print(f"\n{'path':11} {'MiB/s':>9} {'CPU s/GiB':>10} {'open ms':>8} {'rtt p50 us':>11} {'rtt p99 us':>11} {'PSS KiB/tunnel':>15}")
    for k in kinds:
        m = med[k]
        print(f"{k:11} {m['mib_s']:9.0f} {m['cpu_gib']:10.2f} {m['open_ms']:8.2f} {m['p50']:11.0f} {m['p99']:11.0f} "
              f"{pss.get(k, float('nan')):15.0f}")
    t, w, raw = med["tarvo"], med["websockify"], med["raw"]
    print("\nratios (targets in brackets):")
    print(f"  throughput tarvo/websockify  {t['mib_s'] / w['mib_s']:.2f}  [>= 1.2]")
    print(f"  CPU/GiB tarvo/websockify     {t['cpu_gib'] / w['cpu_gib']:.2f}  [<= 0.5]")
    print(f"  rtt p99 tarvo/websockify     {t['p99'] / w['p99']:.2f}  [< 1]")
    print(f"  rtt p99 tarvo/raw TCP        {t['p99'] / raw['p99']:.2f}  [<= 2]")
    print(f"  idle PSS tarvo/websockify    {pss['tarvo'] / pss['websockify']:.3f}  [<= 0.05]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=512, help="MiB per throughput round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rtt", type=int, default=2000, help="round trips per round")
    ap.add_argument("--idle", type=int, default=50, help="idle tunnels for the memory figure")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    if os.geteuid() != 0:
        sys.exit("needs root (private namespaces)")
    if not PROXY.exists() or not shutil.which("websockify"):
        sys.exit(f"needs {PROXY} and Debian's websockify")
    os.makedirs("/etc/tarvo", exist_ok=True)
    sys.exit(subprocess.run(["unshare", "--mount", "--net", "--propagation", "private",
                             sys.executable, __file__, "--inside", *sys.argv[1:]]).returncode)


if __name__ == "__main__":
    main()

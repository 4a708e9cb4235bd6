#!/bin/sh
# Shows whether the shared file system honours file locks across hosts, as the master
# election and QEMU's image locking need:
#   on host A:  lock-check hold  /VMSTORE/.lock-check   (holds both locks for 60 s)
#   on host B:  lock-check probe /VMSTORE/.lock-check   (exit 0: both locks are seen)
# POSIX record locks decide who is master; open-file-description locks are the ones QEMU
# takes on disk images, so a VM is never started on two hosts with one disk.
set -eu
mode="${1:-}"
path="${2:-/VMSTORE/.lock-check}"
seconds="${3:-60}"
case "$mode" in
  hold|probe) ;;
  *) echo "usage: $0 hold|probe [PATH] [SECONDS]" >&2; exit 2 ;;
esac
exec python3 - "$mode" "$path" "$seconds" <<'PY'
import fcntl, os, struct, sys, time
mode, path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
# struct flock: short type, short whence, off_t start, off_t len, pid_t pid (+ padding)
def flock(kind, start):
    return struct.pack("hhqqi4x", kind, 0, start, 1, 0)
def probe(cmd, start):
    out = fcntl.fcntl(fd, cmd, flock(fcntl.F_WRLCK, start))
    return struct.unpack("hhqqi4x", out)[0] != fcntl.F_UNLCK
if mode == "hold":
    fcntl.fcntl(fd, fcntl.F_SETLK, flock(fcntl.F_WRLCK, 0))
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, flock(fcntl.F_WRLCK, 1))
    print(f"holding a POSIX lock (byte 0) and an OFD lock (byte 1) on {path} for {seconds:.0f} s")
    sys.stdout.flush()
    time.sleep(seconds)
    sys.exit(0)
posix = probe(fcntl.F_GETLK, 0)
ofd = probe(fcntl.F_OFD_GETLK, 1)
print(f"POSIX record lock seen: {'yes' if posix else 'NO'}")
print(f"OFD lock seen:          {'yes' if ofd else 'NO'}")
if posix and ofd:
    print("OK: locks taken on the other host are honoured here")
    sys.exit(0)
print("FAIL: this file system does not share locks between hosts; see the operator's guide")
sys.exit(1)
PY

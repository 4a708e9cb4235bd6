#!/usr/bin/env bash
# Starts one tarvo-guard in a namespace sandbox on this machine (its own /etc/tarvo,
# /var/log and /VMSTORE, bound from /tmp/tarvo-run), as root. `scripts/run.sh stop` ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
run=/tmp/tarvo-run
pidfile=$run/guard.pid

stop() {
  if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    pid=$(cat "$pidfile")
    kill -TERM "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    echo "tarvo-guard stopped"
  else
    echo "tarvo-guard is not running"
  fi
  rm -f "$pidfile"
}

if [ "${1:-}" = "stop" ]; then
  stop
  exit 0
fi

if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "already running (pid $(cat "$pidfile")); stop it with: $0 stop"
  exit 1
fi

if [ ! -x build/bin/tarvo-guard ]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target tarvo-guard
fi

mkdir -p "$run/etc" "$run/log" "$run/vmstore/vms-xml"
# Mount points in the root namespace stay: other namespaces may use them.
mkdir -p /VMSTORE /etc/tarvo
[ -f "$run/etc/boot.token" ] || openssl rand -hex 32 >"$run/etc/boot.token"
[ -f "$run/etc/guard-api.token" ] || openssl rand -hex 32 >"$run/etc/guard-api.token"
cat >"$run/etc/guard.json" <<'JSON'
{
  "management_ip": "127.0.0.1",
  "api_require_tls": false,
  "boot_agent_use_tls": false
}
JSON

setsid unshare --mount --uts --net --propagation private --fork --kill-child -- sh -c "
  set -e
  mount --bind $run/etc /etc/tarvo
  mount --bind $run/log /var/log
  mount --bind $run/vmstore /VMSTORE
  hostname tarvo-demo
  ip link set lo up
  echo \$\$ > $pidfile
  exec $PWD/build/bin/tarvo-guard" >"$run/stdout.log" 2>&1 </dev/null &

for _ in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
sleep 1
if ! kill -0 "$(cat "$pidfile" 2>/dev/null || echo 0)" 2>/dev/null; then
  echo "tarvo-guard did not start:"
  cat "$run/stdout.log"
  exit 1
fi
echo "tarvo-guard running as host tarvo-demo (pid $(cat "$pidfile"))"
echo "  shared storage: $run/vmstore   log: $run/log/tarvo-hv/tarvo-guard.log"
echo "  stop with: $0 stop"

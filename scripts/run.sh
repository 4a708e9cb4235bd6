#!/usr/bin/env bash
# Starts a three-host Tarvo demo cluster in namespaces on this machine (as root), with a
# few tiny VMs, and prints the API address, the token and example requests.
#   scripts/run.sh                 start (builds what is missing first)
#   scripts/run.sh stop            tear it down and remove everything
#   scripts/run.sh status          master, hosts and who runs which VM
#   scripts/run.sh curl ARGS...    curl from the cluster's private test subnet
#   scripts/run.sh host NAME CMD   run a command inside a host
#   scripts/run.sh crash NAME      kill every process of a host at once
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh needs root (namespaces, libvirtd)." >&2
  exit 1
fi

cmd="${1:-start}"
if [ "$cmd" = "start" ]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target tarvo-guard tarvo-boot tarvo-pki tarvo-vncproxy tarvo
fi
TARVO_BIN="$PWD/build/bin" exec /usr/bin/python3 tests/system/demo.py "$@"

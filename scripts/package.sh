#!/usr/bin/env bash
# Builds the Debian package from the tree: build/tarvo_<version>-1_<arch>.deb.
#   scripts/package.sh           build the package
#   scripts/package.sh --check   build it and check it with lintian
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
# One package in build/ at a time: an older version left there is never taken for it.
(cd build && rm -f tarvo_*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/tarvo_*.deb)
echo "$deb"
if [ "${1:-}" = "--check" ]; then
  # Errors fail the check; warnings are reported.
  lintian --fail-on error "$deb"
fi

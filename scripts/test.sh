#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test. Every
# build here treats a compiler warning as an error.
# Run as root on Debian 12 (system tests use namespaces, libvirtd and QEMU).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
# The Debian package, checked as Debian checks packages; a system test installs it.
scripts/package.sh --check
# Unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON -DTARVO_BENCHMARKS=OFF \
  -DTARVO_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
# And under ThreadSanitizer, optimised a little and with line tables only: a full debug
# build of every test would cost this run several minutes more.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DTARVO_TSAN=ON \
  -DTARVO_BENCHMARKS=OFF -DTARVO_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests

ctest --test-dir build -L unit --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"
ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs"

if [ -d tests/system ] && ls tests/system/test_*.py >/dev/null 2>&1; then
  # Debian's interpreter: its pytest and modules come from the packages above, whatever
  # other python3 may come first on PATH.
  TARVO_BIN="$PWD/build/bin" /usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=25 tests/system "$@"
fi

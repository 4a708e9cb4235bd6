#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (ASan and UBSan on) in build-fuzz/ and
# runs each for a number of executions:
#   scripts/fuzz.sh [RUNS] [TARGET...]     (RUNS defaults to 10000000; targets: fuzz/*/)
# New inputs go to build-fuzz/corpus/<target>; the seeds in fuzz/<target>/corpus are only
# read. A crash leaves its input in build-fuzz/crashes/ and stops the script: copy it into
# fuzz/<target>/corpus once fixed, so every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10000000}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/*/; do targets+=("$(basename "$d")"); done
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTARVO_FUZZ=ON -DTARVO_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t: $runs executions"
  start=$(date +%s)
  log="build-fuzz/$t.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/fuzz_$t" -runs="$runs" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t-" \
    "build-fuzz/corpus/$t" "fuzz/$t/corpus" >"$log" 2>&1 || status=$?
  grep -E "^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|peak_rss_mb)|SUMMARY)" "$log" || true
  echo "$t: $(( $(date +%s) - start )) s, exit status $status (log: $log)"
  [ "$status" -eq 0 ] || exit 1
done

#!/usr/bin/env bash
# Builds the benchmark programs (optimised, no sanitizers) and runs them all, or those named.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh bench
build=${KOLU_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLU_TESTS=OFF -DKOLU_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for prog in "$build"/bench/bench_*; do
  name=$(basename "$prog")
  if [ $# -eq 0 ] || [[ " $* " == *" ${name#bench_} "* ]]; then
    echo "== $name"
    "$prog"
  fi
done

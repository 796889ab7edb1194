#!/usr/bin/env bash
# Builds the libraries and runs the quickstart example twice, as two processes, on one fresh
# database folder: the first run creates the database and stores objects, the second finds them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${KOLU_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLU_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quickstart
folder=$(mktemp -d "${TMPDIR:-/tmp}/kolu-quickstart-XXXXXX")
trap 'rm -rf "$folder"' EXIT
"$build/examples/quickstart" "$folder"
"$build/examples/quickstart" "$folder"

#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing (Debian packages).
# Usage: scripts/deps.sh [bench]   -- "bench" adds the peers the benchmarks compare against.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in cmake g++ make libgtest-dev libgmock-dev pkg-config; do have "$pkg" || need+=("$pkg"); done
if [ "${1:-}" = bench ]; then
  for pkg in libbenchmark-dev libsqlite3-dev liblmdb-dev; do have "$pkg" || need+=("$pkg"); done
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

#!/usr/bin/env bash
# Builds the release preset and runs every benchmark; each one measures ours beside its
# reference library in the same run. Extra arguments go to every benchmark
# (e.g. --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
status=0
while read -r name; do
  [ -n "$name" ] || continue
  echo "== $name"
  "build/release/bin/$name" "$@" || status=1
done < build/release/benchmarks.txt
exit $status

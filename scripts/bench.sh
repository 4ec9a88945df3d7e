#!/usr/bin/env bash
# Builds the release preset and runs every benchmark; each one measures ours beside its
# reference library in the same run. Extra arguments go to every benchmark
# (e.g. --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
# Every benchmark runs beside a reference and reports speed_ratio (reference time over
# ours: above 1 means we are faster); in a full run one that prints none fails it.
status=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
while read -r name; do
  [ -n "$name" ] || continue
  echo "== $name"
  if ! "build/release/bin/$name" "$@" | tee "$out"; then
    status=1
  elif [ $# -eq 0 ] && ! grep -q 'speed_ratio=' "$out"; then
    echo "bench: $name printed no speed_ratio" >&2
    status=1
  fi
done < build/release/benchmarks.txt
exit $status

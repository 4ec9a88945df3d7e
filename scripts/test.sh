#!/usr/bin/env bash
# Builds the dev preset (sanitizers) and runs every test label. Non-zero on any failure.
#
# ctest's parallelism comes from the processors this script may use (nproc honours taskset):
# that many CPU-bound tests at once, and beside them KEZ_TEST_REALTIME_JOBS tests that mostly
# wait on clocks (audio, media, calls, gui; default half as many as the processors, at least 2).
# The tests that must run alone run last, one after another.
set -euo pipefail
cd "$(dirname "$0")/.."

# setup.sh only installs what is missing, so it is cheap to run every time.
bash scripts/setup.sh

jobs=$(nproc)
realtime_jobs=${KEZ_TEST_REALTIME_JOBS:-$((jobs > 4 ? jobs / 2 : 2))}
case $realtime_jobs in
'' | *[!0-9]* | 0)
  echo "KEZ_TEST_REALTIME_JOBS must be a positive number, not '$realtime_jobs'" >&2
  exit 2
  ;;
esac
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so a fresh clone in another folder finds the cache warm.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The machine runs more tests than processors: waits for a condition get longer deadlines.
export KEZ_TEST_TIME_SCALE=${KEZ_TEST_TIME_SCALE:-2}

cmake --preset dev
cmake --build --preset dev -j "$jobs"

# Every test takes one slot of "cpu" or "realtime" (cmake/KezHelpers.cmake).
spec=$(mktemp --suffix=.json)
trap 'rm -f "$spec"' EXIT
cat >"$spec" <<EOF
{
  "version": { "major": 1, "minor": 0 },
  "local": [
    {
      "cpu": [ { "id": "0", "slots": $jobs } ],
      "realtime": [ { "id": "0", "slots": $realtime_jobs } ]
    }
  ]
}
EOF
labels='unit|interop|gui|install'
# The tests that must run alone (label serial) come after the rest, one at a time: left among
# the others, each one waited for every running test to end, with the processors idle.
rc=0
ctest --preset dev -j "$((jobs + realtime_jobs))" --resource-spec-file "$spec" \
  --label-regex "$labels" --label-exclude serial || rc=$?
ctest --preset dev -j 1 --resource-spec-file "$spec" \
  --label-regex "$labels" --label-regex serial || rc=$?
# The call beside a busy machine measures what the product's threads get of the processors:
# it runs last and alone, from a build without the sanitizers, which triple their work.
cmake --preset plain
cmake --build --preset plain -j "$jobs"
ctest --preset plain || rc=$?
exit "$rc"

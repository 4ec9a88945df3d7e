#!/usr/bin/env bash
# Builds the fuzz preset and runs the named fuzz targets (default: all) for SECONDS each
# (default 600), each on a copy of its seed corpus in a fresh work folder, as many at once as
# there are cores (FUZZ_JOBS lowers that). Prints one line per target: runs, new corpus entries
# and the path of every crash, leak, out-of-memory or time-out input. Exit 1 on any finding.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# FUZZ_JOBS      targets at once and build jobs (default: the number of cores)
# FUZZ_TIMEOUT   seconds one input may take before it counts as a time-out (default 25)
# FUZZ_WORK_DIR  the work folder (default: build/fuzz/work/<date and time>)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=600
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
jobs=${FUZZ_JOBS:-$(nproc)}
timeout=${FUZZ_TIMEOUT:-25}
if ! [[ $jobs =~ ^[1-9][0-9]*$ && $timeout =~ ^[1-9][0-9]*$ && $seconds -gt 0 ]]; then
  echo "usage: [FUZZ_JOBS=N] [FUZZ_TIMEOUT=S] $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi

bash scripts/setup.sh >/dev/null
cmake --preset fuzz >/dev/null
list=build/fuzz/fuzz_targets.txt
declare -A corpus_of=()
all=()
while IFS=$'\t' read -r name corpus; do
  [ -n "$name" ] || continue
  corpus_of[$name]=$corpus
  all+=("$name")
done <"$list"

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  if [ -z "${corpus_of[$t]+set}" ]; then
    echo "fuzz: no fuzz target $t; the targets are: ${all[*]}" >&2
    exit 2
  fi
done
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}" >/dev/null

work=${FUZZ_WORK_DIR:-build/fuzz/work/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at once, work folder $work"

# UBSan stops at its first report so that undefined behaviour counts as a crash.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
unset GST_PLUGIN_PATH

# Runs one target; prints its line and leaves "finding" in its folder when it found anything.
run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "${corpus_of[$t]}/." "$dir/corpus/"
  local before
  before=$(find "$dir/corpus" -type f | wc -l)
  local status=0
  # Each target keeps its own plugin registry, so parallel runs never share one file; the
  # system plug-ins are the build's list without the test-only references, as in the tests.
  GST_REGISTRY="$dir/gst-registry.bin" GST_PLUGIN_SYSTEM_PATH_1_0="$PWD/build/fuzz/gst-system-plugins" \
    "build/fuzz/bin/$t" "$dir/corpus" \
    -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1 || status=$?

  local runs added
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  # Without final statistics (the run stopped on a finding) the last status line counts.
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$dir/log" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$dir/log" | tail -n 1)
  [ -n "$added" ] || added=$(($(find "$dir/corpus" -type f | wc -l) - before))

  local findings=()
  local f
  for f in "$dir"/artifacts/crash-* "$dir"/artifacts/leak-* "$dir"/artifacts/oom-* \
    "$dir"/artifacts/timeout-*; do
    [ -e "$f" ] && findings+=("$f")
  done
  local line="$t: ${runs:-0} runs, ${added:-0} new corpus entries" kind
  if [ ${#findings[@]} -gt 0 ]; then
    for f in "${findings[@]}"; do
      kind=${f##*/}
      line+=", ${kind%%-*}: $f"
    done
  elif [ "$status" -ne 0 ]; then
    findings+=(failed)
    line+=", stopped with status $status and no input saved: see $dir/log"
  else
    line+=", no finding"
  fi
  [ ${#findings[@]} -eq 0 ] || touch "$dir/finding"
  echo "$line"
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

for t in "${targets[@]}"; do
  [ ! -e "$work/$t/finding" ] || exit 1
done
exit 0

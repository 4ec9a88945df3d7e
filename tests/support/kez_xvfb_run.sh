#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display number itself
# (-displayfd), so tests started in parallel never race for one; the server is stopped by the
# pid started here. Usage: kez_xvfb_run.sh SCREEN COMMAND [ARG...]   (SCREEN as WxHxD)
set -u
screen=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -br -nolisten tcp -noreset 3>"$dir/display" \
  >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
if ! read -r -t 30 display <"$dir/display" || [ -z "$display" ]; then
  echo "kez_xvfb_run: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  exit 1
fi
# A critical made fatal ends in a trap: the sanitizer prints where it came from.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_sigtrap=1"
# No accessibility bus here: GTK would only fail to reach it.
DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 "$@" &
test_pid=$!
# A test still running shortly before ctest's limit prints its threads' stacks, so a hang
# that only shows on a loaded machine leaves more than "Timeout" behind.
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "${KEZ_HANG_DUMP_SECONDS:-540}" &
  nap=$!
  wait "$nap"
  if kill -0 "$test_pid" 2>/dev/null && command -v gdb >/dev/null; then
    echo "kez_xvfb_run: still running after ${KEZ_HANG_DUMP_SECONDS:-540} s; its threads:" >&2
    gdb -p "$test_pid" -batch -ex "thread apply all bt" </dev/null >&2 2>&1
  fi
) &
dog_pid=$!
wait "$test_pid"
rc=$?
kill "$dog_pid" 2>/dev/null
wait "$dog_pid" 2>/dev/null
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $rc

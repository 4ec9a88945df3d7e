#!/usr/bin/env bash
# What a video call costs: the program, signed in at a local kamailio on an X server of its own
# (software GL), calls baresip (H.264 and a made-up camera, G.711 sine tone); once the call has
# run a few seconds, the CPU time of each of the program's threads and of the whole of baresip
# is read from /proc over the same SECONDS, and printed in percent of one core with the load
# average. Not a test: the figures depend on the machine and its load.
#
#   bench/callcpu/call-cpu.sh [SECONDS]      (default 30)
#
# ZUNA_BIN: the folder with zuna, zuna-settings and zuna-dde (default build/release/bin; measure a
# build without sanitizers, e.g. cmake -S . -B build/rwdi -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# and ninja -C build/rwdi zuna zuna-settings zuna-dde). PERF=1 also records the program with perf
# over the same span and prints the top functions of each busy thread. KEEP=1 keeps the working
# folder.
#
# The call runs in a network namespace of its own (unshare -rn): the program binds the SIP port,
# which tests running beside it need.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "${CALL_CPU_NETNS:-}" != 1 ]; then
  CALL_CPU_NETNS=1 exec unshare -rn "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
# baresip takes its own address from the default route's interface; with none it has none.
ip route add default via 127.0.0.1 dev lo
bin=${ZUNA_BIN:-$root/build/release/bin}
seconds=${1:-30}
[[ $seconds =~ ^[1-9][0-9]{0,3}$ ]] || {
  echo "usage: call-cpu.sh [SECONDS]" >&2
  exit 2
}
for tool in Xvfb openbox xdotool baresip kamailio kamcmd; do
  command -v $tool >/dev/null || {
    echo "call-cpu: $tool is missing; run scripts/setup.sh" >&2
    exit 2
  }
done
for f in zuna zuna-settings zuna-dde; do
  [ -x "$bin/$f" ] || {
    echo "call-cpu: no $bin/$f; build the release preset first" >&2
    exit 2
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/call-cpu-XXXXXX")
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_RUNTIME_DIR=$work/run
# The one-instance lock is machine-wide by default: a program started beside this one would stop.
export ZUNA_GLOBAL_LOCK_DIR=$work
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()
kam_started=0
cleanup() {
  set +e
  if [ -n "${zuna_pid:-}" ] && kill -0 "$zuna_pid" 2>/dev/null; then
    timeout 20 "$bin/zuna-dde" "xcommand exit" >/dev/null 2>&1
    for _ in $(seq 100); do
      kill -0 "$zuna_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$zuna_pid" 2>/dev/null
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  [ $kam_started = 1 ] && "$root/scripts/local-kamailio.sh" stop 2>/dev/null
  if [ "${KEEP:-0}" = 1 ]; then echo "call-cpu: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# An X server that picks its own free display, a window manager on it.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 display <"$work/display" || {
  echo "call-cpu: Xvfb did not start" >&2
  exit 1
}
export DISPLAY=:$display LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

# kamailio with alice (the program) and bob (baresip).
proxy=$(printf 'alicepw\n' | "$root/scripts/local-kamailio.sh" start alice - 2>"$work/kam.log" |
  sed -n 's/^proxy=\([^ ]*\).*/\1/p')
[ -n "$proxy" ] || {
  cat "$work/kam.log" >&2
  exit 1
}
kam_started=1
s="$bin/zuna-settings"
$s set Provisioning 0
$s set Register 1
$s set EncryptionPolicy ForceTcpNoSrtp
$s set Username alice
$s set Domain 127.0.0.1
$s set InternalXrn "$proxy"
$s set Password alicepw

b=$work/bob
mkdir -p "$b"
bob_port=$(free_port)
printf '%s\n' "sip_listen 127.0.0.1:$bob_port" 'module_path /usr/lib/baresip/modules' \
  'module g711.so' 'module ausine.so' 'module aubridge.so' 'module avcodec.so' \
  'module fakevideo.so' 'module_tmp account.so' 'module_app menu.so' \
  'audio_source ausine,440' 'audio_player aubridge,nil' 'audio_alert aubridge,nil' \
  'ausrc_srate 48000' 'ausrc_channels 2' 'video_source fakevideo,nil' \
  'video_display fakevideo,nil' 'video_size 640x480' 'video_fps 30' 'video_bitrate 1000000' \
  >"$b/config"
echo "<sip:bob@127.0.0.1:$bob_port;transport=udp>;regint=0;answermode=auto" >"$b/accounts"
baresip -f "$b" </dev/null >"$work/bob.log" 2>&1 &
bob_pid=$!
pids+=($bob_pid)
# bob is found at the server as a registered user is: a call typed as "bob" reaches him.
kam_dir=$(sed -n 's/^dir=//p' "$XDG_RUNTIME_DIR/zuna-local-kamailio.state")
kamcmd -s "unix:$kam_dir/ctl.sock" ul.add location bob "sip:bob@127.0.0.1:$bob_port;transport=udp" \
  86400 1.0 . 0 0 0 >/dev/null

cd "$HOME"
"$bin/zuna" >"$work/zuna.out" 2>&1 &
zuna_pid=$!
echo "call-cpu: zuna is pid $zuna_pid, baresip pid $bob_pid, working folder $work" >&2

window() { xdotool search --onlyvisible --classname "$1" 2>/dev/null | head -1 || true; }
for _ in $(seq 600); do
  [ -n "$(window Rux_AppFrame)" ] && break
  kill -0 "$zuna_pid" 2>/dev/null || {
    echo "call-cpu: zuna ended" >&2
    tail "$work/zuna.out" >&2
    exit 1
  }
  sleep 0.1
done
# Keys typed while the main window still turns to its signed-in layout are lost: typed again.
call=""
for _ in 1 2 3 4 5; do
  sleep 3
  w=$(window Rux_AppFrame)
  [ -n "$w" ] || continue
  xdotool windowactivate --sync "$w" >/dev/null 2>&1 || xdotool windowfocus --sync "$w" || true
  xdotool key --delay 40 ctrl+a BackSpace
  xdotool type --delay 40 bob
  xdotool key --delay 40 Return
  for _ in $(seq 100); do
    call=$(window Zunaui_Frame)
    [ -n "$call" ] && break
    sleep 0.1
  done
  [ -n "$call" ] && break
done
[ -n "$call" ] || {
  echo "call-cpu: no call window" >&2
  tail "$work/bob.log" >&2
  exit 1
}
sleep 8 # the call's media settle, pictures reach the stage

hz=$(getconf CLK_TCK)
# tid, user and system ticks so far, context switches so far, name: one line per thread of $1
threads() {
  local t stat rest sw
  for t in /proc/"$1"/task/*; do
    stat=$(cat "$t/stat" 2>/dev/null) || continue
    sw=$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$t/status" 2>/dev/null) || continue
    rest=${stat##*) }
    set -- $rest
    echo "${t##*/} ${12} ${13} $sw $(tr ' ' '_' <"$t/comm")"
  done
}
ticks() {
  local stat rest
  stat=$(cat /proc/"$1"/stat)
  rest=${stat##*) }
  set -- $rest
  echo $((${12} + ${13} + ${14} + ${15}))
}
if [ "${PERF:-0}" = 1 ]; then
  perf record -q -F 999 -g -o "$work/perf.data" -p "$zuna_pid" -- sleep "$seconds" \
    >/dev/null 2>&1 &
  perf_pid=$!
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
a=$(threads "$zuna_pid" | sort)
bob_a=$(ticks "$bob_pid")
bob_sw_a=$(threads "$bob_pid" | awk '{ n += $4 } END { print n + 0 }')
sleep "$seconds"
z=$(threads "$zuna_pid" | sort)
bob_z=$(ticks "$bob_pid")
bob_sw_z=$(threads "$bob_pid" | awk '{ n += $4 } END { print n + 0 }')
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
[ -n "$(window Zunaui_Frame)" ] || echo "call-cpu: the call window left during the measurement" >&2

echo "load average before: $load_before  after: $load_after  (over $seconds s)"
# percent of one core (all, user, system), switches a second, tid, name; a thread that ended
# within the span is left out
join <(echo "$a") <(echo "$z") |
  awk -v hz="$hz" -v s="$seconds" '{
    u = 100 * ($6 - $2) / hz / s; k = 100 * ($7 - $3) / hz / s
    printf "%7.2f %6.2f %6.2f %7.0f  %-7s %s\n", u + k, u, k, ($8 - $4) / s, $1, $5 }' |
  sort -rn >"$work/threads.txt"
echo "zuna by thread: percent of one core (all, user, system), switches a second, tid, name"
awk '$1 >= 0.1' "$work/threads.txt"
echo "by thread name, summed:"
awk '{ sum[$6] += $1; sw[$6] += $4 }
  END { for (n in sum) if (sum[n] >= 0.1) printf "%7.2f %7.0f  %s\n", sum[n], sw[n], n }' \
  "$work/threads.txt" | sort -rn
awk -v hz="$hz" -v s="$seconds" -v b=$((bob_z - bob_a)) -v bsw=$((bob_sw_z - bob_sw_a)) '
  { all += $1; sw += $4; if ($6 ~ /^(llvmpipe|gallium|gdrv|Clutter|zuna)/ ) gl += $1 }
  END {
    printf "zuna all threads: %.2f %% (%.0f switches a second)\n", all, sw
    printf "zuna less the GL renderer (main thread and llvmpipe): %.2f %%\n", all - gl
    printf "baresip whole: %.2f %% (%.0f switches a second)\n", 100 * b / hz / s, bsw / s
  }' "$work/threads.txt"
if [ "${PERF:-0}" = 1 ]; then
  wait "$perf_pid" || true
  # The top functions of each of our busy threads, the GL renderer's aside.
  awk '$1 >= 0.3 && $6 !~ /^(llvmpipe|gallium|gdrv|Clutter|zuna)/ { print $5, $6 }' \
    "$work/threads.txt" | while read -r tid name; do
    echo "-- $name ($tid): top functions, percent of the thread's samples"
    perf report -i "$work/perf.data" --stdio --no-children --tid "$tid" --percentage relative \
      --sort sym -g none --percent-limit 3 2>/dev/null | grep '%' | head -12
  done
fi

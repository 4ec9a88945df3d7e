#!/usr/bin/env bash
# A SIP server on this machine for a first sign-in: kamailio as registrar with digest
# authentication, with location lookup and relay to the registered contacts, listening on
# 127.0.0.1 (UDP and TCP) at a free port. Its configuration is assembled from the test server's
# fragments in tests/interop/kamailio/fragments, in a private temporary folder.
#
#   scripts/local-kamailio.sh start USER PASSWORD [DOMAIN]
#       prints proxy=127.0.0.1:PORT domain=DOMAIN
#   scripts/local-kamailio.sh stop
#
# PASSWORD "-" reads the password from the first line of standard input, so that it is never on
# a command line. DOMAIN defaults to 127.0.0.1. LOCAL_KAMAILIO_PORT=N asks for that port instead
# of a free one, so that stored sign-in settings stay right from one start to the next.
# One server per user at a time; its state file lives in $XDG_RUNTIME_DIR (or a private folder
# in /tmp) and stop ends the pid recorded there.
set -euo pipefail
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fragments=$here/tests/interop/kamailio/fragments
kamailio=${KAMAILIO:-/usr/sbin/kamailio}
modules=/usr/lib/x86_64-linux-gnu/kamailio/modules/

die() {
  echo "local-kamailio: $*" >&2
  exit 1
}

usage() {
  echo "usage: scripts/local-kamailio.sh start USER PASSWORD [DOMAIN] | stop" >&2
  exit 2
}

state_file() {
  local base=${XDG_RUNTIME_DIR:-}
  if [ -z "$base" ] || [ ! -d "$base" ] || [ ! -O "$base" ]; then
    base=${TMPDIR:-/tmp}/zuna-$(id -u)
    mkdir -p "$base"
    [ -O "$base" ] && [ ! -L "$base" ] || die "$base is not ours"
    chmod 700 "$base"
  fi
  echo "$base/zuna-local-kamailio.state"
}

# The value of NAME in the state file, or nothing.
state_value() {
  local line
  while IFS= read -r line; do
    case $line in "$1="*) echo "${line#*=}" ;; esac
  done <"$2"
}

# A zombie counts as ended: its parent may be a reaper that is slow or absent.
alive() {
  local stat
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# A port free for both UDP and TCP on 127.0.0.1: kamailio listens on both with one number.
free_port() {
  python3 - <<'EOF'
import socket
for _ in range(50):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        t.close()
        u.close()
    print(port)
    break
EOF
}

# True once the server answers on its management socket: by then its SIP listeners are open.
# kamcmd has no deadline of its own, and a server still starting may take a request without
# answering it.
answers() {
  timeout 5 kamcmd -s "unix:$dir/ctl.sock" core.version >/dev/null 2>&1
}

# The configuration: base first, then each fragment; the lines before "#!route" of each go to
# the globals (a module loaded by an earlier fragment is not loaded again), the lines after it
# become route[F_NAME], called in order from request_route.
assemble() {
  local globals="" routes="" calls="" name line text body route in_route
  declare -A loaded=()
  for name in base ctl registrar proxy; do
    [ -r "$fragments/$name.cfg" ] || die "no fragment $fragments/$name.cfg"
    globals+="# ---- $name"$'\n'
    body=""
    in_route=0
    while IFS= read -r line || [ -n "$line" ]; do
      if [ $in_route = 1 ]; then
        body+="$line"$'\n'
      elif [ "$line" = "#!route" ]; then
        in_route=1
      elif [[ $line == loadmodule* ]]; then
        if [ -z "${loaded[$line]:-}" ]; then
          loaded[$line]=1
          globals+="$line"$'\n'
        fi
      else
        globals+="$line"$'\n'
      fi
    done <"$fragments/$name.cfg"
    globals+=$'\n'
    # kamailio refuses an empty route block
    [[ $body =~ [^[:space:]] ]] || body=$'  return;\n'
    route=F_${name^^}
    routes+="route[$route] {"$'\n'"$body}"$'\n\n'
    calls+="  route($route);"$'\n'
  done
  text="#!KAMAILIO"$'\n'"$globals"$'\n'"request_route {"$'\n'"$calls"
  text+='  sl_send_reply("404", "Not here");'$'\n'"}"$'\n\n'"$routes"
  text=${text//@UDP@/$port}
  text=${text//@TCP@/$port}
  text=${text//@DIR@/$dir}
  text=${text//@MODULES@/$modules}
  printf '%s' "$text"
}

# db_text keeps ':' as the column separator: a value escapes it and the backslash.
db_escape() {
  local v=${1//\\/\\\\}
  printf '%s' "${v//:/\\:}"
}

start() {
  local user=$1 password=$2 domain=${3:-127.0.0.1}
  if [ "$password" = "-" ]; then
    IFS= read -r password || [ -n "$password" ] || die "no password on standard input"
  fi
  [ -n "$user" ] || die "the user name is empty"
  [ -n "$password" ] || die "the password is empty"
  [[ $user =~ ^[A-Za-z0-9._~!*+=,-]+$ ]] || die "the user name '$user' is not a plain SIP user name"
  [[ $domain =~ ^[A-Za-z0-9.-]+$ ]] || die "the domain '$domain' is not a host name"
  [[ $password != *[$'\n\r']* ]] || die "the password holds a line break"
  [ -x "$kamailio" ] || die "$kamailio is missing; run scripts/setup.sh"
  for m in tm registrar usrloc auth_db db_text ctl; do
    [ -r "$modules$m.so" ] || die "kamailio module $modules$m.so is missing; run scripts/setup.sh"
  done
  command -v python3 >/dev/null || die "python3 is missing; run scripts/setup.sh"
  command -v kamcmd >/dev/null || die "kamcmd is missing; run scripts/setup.sh"

  local state
  state=$(state_file)
  if [ -e "$state" ]; then
    local old
    old=$(state_value pid "$state")
    if alive "$old"; then
      die "a server runs already ($(state_value proxy "$state")); stop it first"
    fi
    rm -rf "$(state_value dir "$state")" "$state"
  fi

  dir=$(mktemp -d "${TMPDIR:-/tmp}/zuna-kamailio-XXXXXX")
  mkdir "$dir/db" "$dir/run"
  local pid=""
  local fixed=${LOCAL_KAMAILIO_PORT:-}
  if [ -n "$fixed" ]; then
    [[ $fixed =~ ^[1-9][0-9]{0,4}$ ]] && [ "$fixed" -le 65535 ] ||
      die "LOCAL_KAMAILIO_PORT=$fixed is not a port number"
  fi
  for _ in 1 2 3; do
    port=${fixed:-$(free_port)}
    [ -n "$port" ] || die "no free port on 127.0.0.1"
    assemble >"$dir/kamailio.cfg"
    printf 'id(int,auto) username(str) domain(str) password(str) ha1(str,null) ha1b(str,null)\n1:%s:%s:%s::\n' \
      "$(db_escape "$user")" "$domain" "$(db_escape "$password")" >"$dir/db/subscriber"
    printf 'table_name(str) table_version(int)\nsubscriber:7\n' >"$dir/db/version"
    chmod 600 "$dir/kamailio.cfg" "$dir/db/subscriber" "$dir/db/version"
    # Foreground mode (-DD) under our own fork: $! is the server's main process, whose
    # SIGTERM ends its children too.
    setsid "$kamailio" -DD -E -f "$dir/kamailio.cfg" -Y "$dir/run" -m 64 -M 8 \
      </dev/null >>"$dir/kamailio.log" 2>&1 &
    pid=$!
    local _
    for _ in $(seq 300); do
      alive "$pid" || break
      if answers; then
        break 2
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
    # Another program may have taken the port meanwhile: try another one.
    [ -z "$fixed" ] && grep -q "Address already in use" "$dir/kamailio.log" 2>/dev/null || break
  done
  if [ -z "$pid" ]; then
    cat "$dir/kamailio.log" >&2
    rm -rf "$dir"
    die "kamailio did not start at 127.0.0.1:$port (its log above)"
  fi
  printf 'pid=%s\ndir=%s\nproxy=127.0.0.1:%s\ndomain=%s\n' "$pid" "$dir" "$port" "$domain" \
    >"$state.new"
  mv -f "$state.new" "$state"
  echo "proxy=127.0.0.1:$port domain=$domain"
  echo "local-kamailio: log and management socket in $dir; scripts/local-kamailio.sh stop ends it" >&2
}

stop() {
  local state pid dir
  state=$(state_file)
  if [ ! -e "$state" ]; then
    echo "local-kamailio: no server is running" >&2
    return 0
  fi
  pid=$(state_value pid "$state")
  dir=$(state_value dir "$state")
  # Only the pid we started: it must still be kamailio with our configuration.
  if alive "$pid" && grep -qaF "$dir/kamailio.cfg" "/proc/$pid/cmdline" 2>/dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.1
    done
    # setsid made it the leader of its own process group: its children go with it.
    if alive "$pid"; then
      kill -KILL -- "-$pid" 2>/dev/null || true
    fi
  fi
  # Only a folder this script made.
  case ${dir##*/} in
    zuna-kamailio-*) [ ! -O "$dir" ] || rm -rf "$dir" ;;
  esac
  rm -f "$state"
}

case ${1:-} in
  start)
    [ $# -ge 3 ] && [ $# -le 4 ] || usage
    start "$2" "$3" "${4:-}"
    ;;
  stop)
    [ $# -eq 1 ] || usage
    stop
    ;;
  *) usage ;;
esac

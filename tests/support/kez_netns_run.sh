#!/usr/bin/env bash
# Runs a command in a network namespace of its own: servers it starts may listen on fixed ports
# beside other tests doing the same, and nothing it starts reaches another machine. Inside are
# loopback and a pair of linked interfaces with a private address, as a machine on a network
# has (baresip, for one, looks for such an address), and no route anywhere else, so a
# connection out fails at once. Everything the command starts (X server, message bus, SIP
# servers) must be started inside. As root a plain network namespace; otherwise one inside a
# user namespace in which the caller is root.  Usage: kez_netns_run.sh COMMAND [ARG...]
set -u
PATH=$PATH:/usr/sbin:/sbin
if [ "${1:-}" = --inside ]; then
  shift
  if ! { ip link set lo up && ip link add kez0 type veth peer name kez1 &&
    ip addr add 10.99.0.1/24 dev kez0 && ip link set kez1 up && ip link set kez0 up; }; then
    echo "kez_netns_run: the namespace's interfaces could not be set up" >&2
    exit 1
  fi
  exec "$@"
fi
if [ $# -eq 0 ]; then
  echo "usage: kez_netns_run.sh COMMAND [ARG...]" >&2
  exit 2
fi
if unshare -n true 2>/dev/null; then
  exec unshare -n -- "$0" --inside "$@"
fi
exec unshare -rn -- "$0" --inside "$@"

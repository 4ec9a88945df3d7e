#!/usr/bin/env bash
# Starts zuna with the given arguments from the release build, configuring and building what
# is out of date first (the program and its two command-line tools, not the tests).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/release
if [ ! -f "$build/build.ninja" ]; then
  (cd "$root" && cmake --preset release)
fi
cmake --build "$build" --target zuna zuna-settings zuna-dde
exec "$build/bin/zuna" "$@"

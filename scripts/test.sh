#!/usr/bin/env bash
# Builds the dev preset (sanitizers) and runs every test label. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# setup.sh only installs what is missing, so it is cheap to run every time.
bash scripts/setup.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so a fresh clone in another folder finds the cache warm.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs" --label-regex 'unit|interop|gui'

#!/usr/bin/env bash
# Makes the Debian package of the program from a release build for /usr:
# build/package/zuna_<version>_<arch>.deb. Builds only what the package holds (the program, its
# tools, the libraries, the plug-in and the icons), not the tests or the benchmarks.
#   sudo apt install ./build/package/zuna_*.deb      installs it (its dependencies from Debian)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/package
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKEZ_BENCH=OFF
cmake --build "$build" --target zuna zuna-settings zuna-dde kez cxxkez gstkez zuna-icons
(cd "$build" && cpack -G DEB)
ls "$build"/zuna_*.deb

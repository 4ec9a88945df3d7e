#!/usr/bin/env bash
# Makes the Debian packages of the program from a release build for /usr, in build/package:
#   zuna_<version>_<arch>.deb      the program, its tools, its own libraries in <libdir>/zuna and
#                                  their GStreamer plug-in module, icons, manual pages
#   zuna-dev_<version>_<arch>.deb  the C++ binding's headers and its pkg-config file
# Builds only what the packages hold, not the tests or the benchmarks.
#   sudo apt install ./build/package/zuna_*.deb      installs the program (its dependencies from
#                                                    Debian)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/package
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKEZ_BENCH=OFF
cmake --build "$build" --target zuna zuna-settings zuna-dde kez cxxkez gstkez zuna-icons
(cd "$build" && cpack -G DEB)
ls "$build"/zuna_*.deb "$build"/zuna-dev_*.deb

#!/usr/bin/env bash
# Builds the Debian package with CPack and prints its path as the last line. Without arguments it
# packages the release build (build/release), whose installed suite runs the vek the package
# brings. Arguments are configure options for a build of the package's own (build/deb), for
# example `scripts/build-deb.sh -DVEK_EXECUTABLE=/usr/bin/vek` for a suite that runs the system's
# vek.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ $# -eq 0 ]; then
  build=build/release
  cmake --preset release >/dev/null
else
  build=build/deb
  cmake --preset release -B "$build" -DHOOK_CHAIN_BUILD_TESTS=OFF \
    -DHOOK_CHAIN_BUILD_BENCHMARKS=OFF "$@" >/dev/null
fi
cmake --build "$build" --target hook_chain_installed_programs >&2
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/package" >&2
ls "$PWD/$build"/package/*.deb

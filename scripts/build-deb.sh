#!/usr/bin/env bash
# Builds the two Debian packages with CPack and prints their paths, one a line:
#   hook-chain            the suite built against /usr/bin/vek, for a machine with a vek installed
#                         (build/deb)
#   hook-chain-reference  the reference vek and the suite built against it (build/deb-reference)
# Both link the shared libraries and take Debian's build flags (dpkg-buildflags, hardening and
# all), as Debian wants, and install under /usr. Everything of the build goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The whole of dpkg-buildflags, as a Debian build gets it: _FORTIFY_SOURCE from CPPFLAGS
# included. Build type None, so that CMake adds no optimisation level of its own over dpkg's
# (Release would put -O3 after its -O2); no -Werror, since a new compiler's new warning must not
# fail a distribution's build (CI keeps -Werror through the presets).
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

# build_package DIR [CONFIGURE OPTIONS...]
build_package() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DHOOK_CHAIN_WERROR=OFF \
    -DHOOK_CHAIN_BUILD_TESTS=OFF -DHOOK_CHAIN_BUILD_BENCHMARKS=OFF -DHOOK_CHAIN_STATIC_RUNTIME=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
    -DCMAKE_C_FLAGS="$cppflags $cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >&2
  cmake --build "$build" --target hook_chain_installed_programs >&2
  rm -rf "$build/package"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/package" >&2
  ls "$PWD/$build"/package/*.deb
}

build_package build/deb -DVEK_EXECUTABLE=/usr/bin/vek
build_package build/deb-reference

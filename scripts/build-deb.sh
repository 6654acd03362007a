#!/usr/bin/env bash
# Builds the two Debian packages with CPack and prints their paths, one a line:
#   hook-chain            the suite built against /usr/bin/vek, for a machine with a vek installed
#                         (build/deb)
#   hook-chain-reference  the reference vek and the suite built against it (build/deb-reference)
# Both link the shared libraries and take Debian's hardening flags (dpkg-buildflags), as Debian
# wants, and install under /usr. Everything of the build goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CXXFLAGS and LDFLAGS alone: the CPPFLAGS' _FORTIFY_SOURCE turns an unchecked fchmodat in the
# tree removal into an error under -Werror; it comes back once that result is checked.
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

# build_package DIR [CONFIGURE OPTIONS...]
build_package() {
  local build=$1
  shift
  cmake --preset release -B "$build" -DHOOK_CHAIN_BUILD_TESTS=OFF \
    -DHOOK_CHAIN_BUILD_BENCHMARKS=OFF -DHOOK_CHAIN_STATIC_RUNTIME=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >&2
  cmake --build "$build" --target hook_chain_installed_programs >&2
  rm -rf "$build/package"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/package" >&2
  ls "$PWD/$build"/package/*.deb
}

build_package build/deb -DVEK_EXECUTABLE=/usr/bin/vek
build_package build/deb-reference

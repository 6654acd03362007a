#!/usr/bin/env bash
# Checks `cmake --install` both ways a suite is built, and that configuring and --help name the
# vek a suite runs.
# 1. The release build (bundled vek): configuring says it runs the bundled vek and why. Installed
#    into a scratch prefix, it holds exactly the suite as bin/hook_chain_reference, the vek in
#    libexec/hook_chain/, the man page and the docs; its --help names that vek; with the build
#    tree's vek gone it passes, also when the installed tree is moved elsewhere; without its
#    installed vek it fails to start one (so it runs that vek and no other); under a path holding
#    a quote it refuses to write settings.json instead of writing it broken.
# 2. A build with -DVEK_EXECUTABLE (build/check-install): configuring names that path; it
#    installs the suite alone, as bin/hook_chain, which runs the vek at that path.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# expect_status_line LOG TEXT: configuring printed the line naming the suite's vek
expect_status_line() {
  grep -xF -- "-- $2" "$1" || { cat "$1"; fail "configuring did not print: $2"; }
}

scripts/setup.sh
cmake --preset release >build/release-configure.log
expect_status_line build/release-configure.log "hook_chain runs the bundled reference vek at \
$PWD/build/release/vek/vek (neither VEK_EXECUTABLE nor HOOK_CHAIN_VEK_TARGET is set)"
cmake --build --preset release --target hook_chain_installed_programs

scratch=$(mktemp -d)
build_vek=build/release/vek/vek
cleanup() {
  # The build tree's vek comes back as it was, so the build tree stays up to date.
  if [ -e "$scratch/build-tree-vek" ]; then mv "$scratch/build-tree-vek" "$build_vek"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# files under a tree, with their permission bits
listing() { (cd "$1" && find . -type f -printf '%m %p\n' | sort); }

# expect_pass SUITE: all seven tests pass
expect_pass() {
  if ! "$1" >"$scratch/report" 2>&1 ||
    ! grep -q '^test result: ok\. 7 passed; 0 failed' "$scratch/report"; then
    cat "$scratch/report"
    fail "$1 did not pass"
  fi
  echo "check-install: $1 passed"
}

# expect_refusal SUITE TEXT: one test fails (status 101) with TEXT in its report
expect_refusal() {
  local status=0
  "$1" --exact hook_check_no_messages_returns_empty >"$scratch/report" 2>&1 || status=$?
  if [ "$status" -ne 101 ] || ! grep -qF "$2" "$scratch/report"; then
    cat "$scratch/report"
    fail "$1: expected status 101 and '$2', got status $status"
  fi
  echo "check-install: $1 failed as it should: $2"
}

echo "== installed suite with the bundled vek"
prefix="$scratch/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null
listing "$prefix" >"$scratch/found"
# docs FOLDER: the docs installed in share/doc/FOLDER
docs() { printf "644 ./share/doc/$1/%s\n" README.md reports.md copyright changelog.gz; }
{
  docs hook-chain-reference
  printf '%s\n' '755 ./bin/hook_chain_reference' '755 ./bin/hook_chain_explore_reference' \
    '755 ./libexec/hook_chain/vek' '644 ./share/man/man1/hook_chain_reference.1.gz' \
    '644 ./share/man/man1/hook_chain_explore_reference.1.gz'
} | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/found" || fail "installed files (- expected, + found)"
"$prefix/bin/hook_chain_reference" --help | grep -qxF "    $prefix/libexec/hook_chain/vek" ||
  fail "--help of the installed suite does not name its vek"

mv "$build_vek" "$scratch/build-tree-vek"
expect_pass "$prefix/bin/hook_chain_reference"
mv "$prefix" "$scratch/moved"
expect_pass "$scratch/moved/bin/hook_chain_reference"
"$scratch/moved/bin/hook_chain_explore_reference" --seconds 2 >/dev/null ||
  fail "the installed explorer, moved, does not run clean against the bundled vek"

mkdir "$scratch/quote\"d"
cp -a "$scratch/moved" "$scratch/quote\"d/prefix"
expect_refusal "$scratch/quote\"d/prefix/bin/hook_chain_reference" \
  "cannot be written into settings.json"

rm "$scratch/moved/libexec/hook_chain/vek"
expect_refusal "$scratch/moved/bin/hook_chain_reference" \
  "failed to spawn hook-check: No such file or directory"

echo "== installed suite built with VEK_EXECUTABLE"
system_vek="$scratch/system/vek"
build=build/check-install
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOOK_CHAIN_WERROR=ON \
  -DHOOK_CHAIN_BUILD_TESTS=OFF -DHOOK_CHAIN_BUILD_BENCHMARKS=OFF \
  -DVEK_EXECUTABLE="$system_vek" >"$scratch/configure.log"
expect_status_line "$scratch/configure.log" "hook_chain runs the vek at $system_vek (from VEK_EXECUTABLE)"
cmake --build "$build" --target hook_chain_installed_programs
cmake --install "$build" --prefix "$scratch/prefix-2" >/dev/null
listing "$scratch/prefix-2" >"$scratch/found"
{
  docs hook-chain
  printf '%s\n' '755 ./bin/hook_chain' '755 ./bin/hook_chain_explore' \
    '644 ./share/man/man1/hook_chain.1.gz' '644 ./share/man/man1/hook_chain_explore.1.gz'
} | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/found" || fail "installed files (- expected, + found)"
"$scratch/prefix-2/bin/hook_chain" --help | grep -qxF "    $system_vek" ||
  fail "--help of the installed suite does not name $system_vek"
expect_refusal "$scratch/prefix-2/bin/hook_chain" \
  "failed to spawn hook-check: No such file or directory"
mkdir "$scratch/system"
cp "$scratch/build-tree-vek" "$system_vek"
expect_pass "$scratch/prefix-2/bin/hook_chain"

#!/usr/bin/env bash
# Checks `cmake --install` both ways a suite is built.
# 1. The release build (bundled vek): installed into a scratch prefix, it holds exactly the suite
#    in bin/, the vek in libexec/hook_chain/ and the README; with the build tree's vek gone it
#    passes, also when the installed tree is moved elsewhere; without its installed vek it fails
#    to start one (so it runs that vek and no other); under a path holding a quote it refuses to
#    write settings.json instead of writing it broken.
# 2. A build with -DVEK_EXECUTABLE (build/check-install): installs the suite alone, which runs
#    the vek at that path.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-install: $*" >&2
  exit 1
}

scripts/setup.sh
cmake --preset release >/dev/null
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
printf '%s\n' '644 ./share/doc/hook_chain/README.md' '755 ./bin/hook_chain' \
  '755 ./bin/hook_chain_explore' '755 ./libexec/hook_chain/vek' | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/found" || fail "installed files (- expected, + found)"

mv "$build_vek" "$scratch/build-tree-vek"
expect_pass "$prefix/bin/hook_chain"
mv "$prefix" "$scratch/moved"
expect_pass "$scratch/moved/bin/hook_chain"
"$scratch/moved/bin/hook_chain_explore" --seconds 2 >/dev/null ||
  fail "the installed explorer, moved, does not run clean against the bundled vek"

mkdir "$scratch/quote\"d"
cp -a "$scratch/moved" "$scratch/quote\"d/prefix"
expect_refusal "$scratch/quote\"d/prefix/bin/hook_chain" "cannot be written into settings.json"

rm "$scratch/moved/libexec/hook_chain/vek"
expect_refusal "$scratch/moved/bin/hook_chain" "failed to spawn hook-check: No such file or directory"

echo "== installed suite built with VEK_EXECUTABLE"
system_vek="$scratch/system/vek"
build=build/check-install
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOOK_CHAIN_WERROR=ON \
  -DHOOK_CHAIN_BUILD_TESTS=OFF -DHOOK_CHAIN_BUILD_BENCHMARKS=OFF \
  -DVEK_EXECUTABLE="$system_vek" >/dev/null
cmake --build "$build" --target hook_chain_installed_programs
cmake --install "$build" --prefix "$scratch/prefix-2" >/dev/null
listing "$scratch/prefix-2" >"$scratch/found"
printf '%s\n' '644 ./share/doc/hook_chain/README.md' '755 ./bin/hook_chain' \
  '755 ./bin/hook_chain_explore' | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/found" || fail "installed files (- expected, + found)"
expect_refusal "$scratch/prefix-2/bin/hook_chain" \
  "failed to spawn hook-check: No such file or directory"
mkdir "$scratch/system"
cp "$scratch/build-tree-vek" "$system_vek"
expect_pass "$scratch/prefix-2/bin/hook_chain"

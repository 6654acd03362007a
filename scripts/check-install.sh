#!/usr/bin/env bash
# Checks `cmake --install` both ways a suite is built, and that configuring and --help name the
# vek a suite runs.
# 1. The release build (bundled vek): configuring says it runs the bundled vek and why. Installed
#    into a scratch prefix, it holds exactly the suite as bin/hook_chain_reference, the vek in
#    libexec/hook_chain/, the man page and the docs; its --help names that vek; with the build
#    tree's vek left where it is it passes, also when the installed tree is moved elsewhere;
#    without its installed vek it fails to start one (so it runs that vek and no other, the build
#    tree's neither: nothing of the build tree is moved, so a suite run meanwhile is undisturbed);
#    with HOOK_CHAIN_VEK it runs that vek instead, and says so; under a path holding a quote it
#    refuses to write settings.json instead of writing it broken.
# 2. A build with -DVEK_EXECUTABLE (build/check-install): configuring names that path; it
#    installs the suite alone, as bin/hook_chain, which runs the vek at that path. A relative
#    path given with its type is refused.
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
trap 'rm -rf "$scratch"' EXIT
# A copy of the build tree's vek, for the suite built against a vek named by path.
cp build/release/vek/vek "$scratch/vek-copy"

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
docs() {
  printf "644 ./share/doc/$1/%s\n" README.md copyright changelog.gz docs/reports.md docs/design.md \
    docs/performance.md
}
{
  docs hook-chain-reference
  printf '%s\n' '755 ./bin/hook_chain_reference' '755 ./bin/hook_chain_explore_reference' \
    '755 ./libexec/hook_chain/vek' '644 ./share/man/man1/hook_chain_reference.1.gz' \
    '644 ./share/man/man1/hook_chain_explore_reference.1.gz'
} | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/found" || fail "installed files (- expected, + found)"
"$prefix/bin/hook_chain_reference" --help | grep -qxF "    $prefix/libexec/hook_chain/vek" ||
  fail "--help of the installed suite does not name its vek"
# The man page names the installed vek's place under the prefix installed to.
zcat "$prefix/share/man/man1/hook_chain_reference.1.gz" >"$scratch/page"
grep -qF "$prefix/libexec/hook_chain/vek" "$scratch/page" ||
  fail "the man page does not name the vek under the prefix installed to"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT '"EXIT STATUS"' FILES '"SEE ALSO"'; do
  grep -qx "\.SH $section" "$scratch/page" || fail "the man page has no section $section"
done
grep -qF 'HOOK_CHAIN_BACKTRACE' "$scratch/page" || fail "the man page leaves out HOOK_CHAIN_BACKTRACE"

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
# HOOK_CHAIN_VEK: another vek without a rebuild, named on standard error before the first test.
HOOK_CHAIN_VEK="$scratch/vek-copy" expect_pass "$scratch/moved/bin/hook_chain_reference"
grep -qxF "hook_chain runs the vek at $scratch/vek-copy (from HOOK_CHAIN_VEK)" "$scratch/report" ||
  fail "the installed suite did not name the vek from HOOK_CHAIN_VEK"

echo "== installed suite built with VEK_EXECUTABLE"
# A relative path given with its type would stay relative: refused, with the path it would mean.
if cmake -S . -B "$scratch/relative" -G Ninja -DHOOK_CHAIN_BUILD_TESTS=OFF \
  -DHOOK_CHAIN_BUILD_BENCHMARKS=OFF -DVEK_EXECUTABLE:FILEPATH=relative/vek >"$scratch/relative.log" 2>&1; then
  fail "a relative VEK_EXECUTABLE was accepted"
fi
grep -qF "VEK_EXECUTABLE must be an absolute path, not 'relative/vek'" "$scratch/relative.log" ||
  { cat "$scratch/relative.log"; fail "a relative VEK_EXECUTABLE was not refused clearly"; }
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
cp "$scratch/vek-copy" "$system_vek"
expect_pass "$scratch/prefix-2/bin/hook_chain"

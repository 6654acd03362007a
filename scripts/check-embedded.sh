#!/usr/bin/env bash
# Configures, builds and runs examples/embedded, a vek project that pulls the suite in with
# FetchContent and names its own vek target. Checks that the build makes that vek and the suite
# and nothing else of ours (no tests, benchmarks or bundled vek); that CTest has the whole suite
# and each of its tests; that the suite runs the project's vek, which building the suite remakes
# when it is gone; and that every registered test passes.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-embedded: $*" >&2
  exit 1
}

scripts/setup.sh
build=build/embedded
suite="$build/_deps/hook_chain-build/tests/hook_chain"
cmake -S examples/embedded -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DHOOK_CHAIN_WERROR=ON >/dev/null
cmake --build "$build"

(cd "$build" && find . -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print | sort) \
  >"$build/programs.found"
printf '%s\n' ./vek "./${suite#"$build/"}" | sort >"$build/programs.expected"
diff -u "$build/programs.expected" "$build/programs.found" ||
  fail "programs built (- expected, + found)"

# One CTest test per test of the suite, besides the whole suite.
"$suite" --list | sed -n 's/^\(.*\): test$/hook_chain.\1/p' | sort >"$build/tests.expected"
[ -s "$build/tests.expected" ] || fail "$suite --list lists no tests"
ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort >"$build/tests.found"
grep -qx hook_chain "$build/tests.found" || fail "no CTest test for the whole suite"
missing=$(comm -23 "$build/tests.expected" "$build/tests.found")
[ -z "$missing" ] || fail "tests of the suite without a CTest test: $missing"

# The suite runs the project's vek: without it nothing starts; building the suite remakes it.
rm "$build/vek"
status=0
"$suite" --exact hook_check_no_messages_returns_empty >"$build/report" 2>&1 || status=$?
if [ "$status" -ne 101 ] || ! grep -qF "failed to spawn hook-check: No such file or directory" \
  "$build/report"; then
  cat "$build/report"
  fail "the suite ran without the project's vek (status $status)"
fi
cmake --build "$build" --target hook_chain
[ -x "$build/vek" ] || fail "building the suite did not remake the project's vek"

ctest --test-dir "$build" --output-on-failure

#!/usr/bin/env bash
# Configures, builds and runs examples/embedded, a vek project that pulls the suite in with
# FetchContent and names its own vek target. Checks that configuring names that target; that the
# build makes that vek and the suite and nothing else of ours (no tests, benchmarks or bundled
# vek); that plain CTest has each test of the suite once, under the label scenario, and the
# whole-suite entries (every thread mode) only when asked for with `-C whole_suite`; that the
# suite runs the project's vek, which building the suite remakes when it is gone; and that every
# registered test passes, the asked-for ones too. Then a parent project that names no
# vek: configuring stops and says what to set, unless it opts into the bundled vek.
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
  -DHOOK_CHAIN_WERROR=ON >"$build.configure.log"
grep -xF -- "-- hook_chain runs the vek built by target 'vek' (from HOOK_CHAIN_VEK_TARGET)" \
  "$build.configure.log" || { cat "$build.configure.log"; fail "configuring did not name the vek target"; }
cmake --build "$build"

(cd "$build" && find . -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print | sort) \
  >"$build/programs.found"
printf '%s\n' ./vek "./${suite#"$build/"}" | sort >"$build/programs.expected"
diff -u "$build/programs.expected" "$build/programs.found" ||
  fail "programs built (- expected, + found)"

# tests ARGS...: the CTest tests selected
tests() { ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
# Plain CTest: one test per test of the suite, each scenario once, all labelled scenario.
"$suite" --list | sed -n 's/^\(.*\): test$/hook_chain.\1/p' | sort >"$build/tests.expected"
[ -s "$build/tests.expected" ] || fail "$suite --list lists no tests"
tests >"$build/tests.found"
diff -u "$build/tests.expected" "$build/tests.found" ||
  fail "plain ctest (- the suite's tests, + registered): each scenario once, nothing else"
tests -L '^scenario$' >"$build/scenarios.found"
diff -u "$build/tests.expected" "$build/scenarios.found" ||
  fail "ctest -L scenario (- the suite's tests, + selected)"
# The whole suite in every thread mode, when asked for.
tests -C whole_suite -L '^whole_suite$' >"$build/whole.found"
printf '%s\n' hook_chain hook_chain.test_threads_{1,7,64} | sort >"$build/whole.expected"
diff -u "$build/whole.expected" "$build/whole.found" ||
  fail "ctest -C whole_suite -L whole_suite (- expected, + found)"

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
ctest --test-dir "$build" --output-on-failure -C whole_suite -L '^whole_suite$'

# A parent that names no vek: configuring alone, in a throw-away project.
parent="$build-parent"
rm -rf "$parent"
mkdir -p "$parent/src"
cat >"$parent/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(forgets_its_vek LANGUAGES C CXX)
enable_testing()
add_subdirectory("$PWD" hook_chain)
CMAKE
if cmake -S "$parent/src" -B "$parent/build" -G Ninja >"$parent/log" 2>&1; then
  cat "$parent/log"
  fail "a parent that names no vek configured without an error"
fi
grep -qF "set(HOOK_CHAIN_VEK_TARGET" "$parent/log" ||
  { cat "$parent/log"; fail "the error does not say what to set"; }
rm -rf "$parent/build"
cmake -S "$parent/src" -B "$parent/build" -G Ninja -DHOOK_CHAIN_USE_BUNDLED_VEK=ON >"$parent/log" ||
  { cat "$parent/log"; fail "HOOK_CHAIN_USE_BUNDLED_VEK=ON did not configure"; }
grep -xF -- "-- hook_chain runs the bundled reference vek at $PWD/$parent/build/hook_chain/vek/vek \
(HOOK_CHAIN_USE_BUNDLED_VEK is ON)" "$parent/log" ||
  { cat "$parent/log"; fail "configuring did not name the bundled vek"; }
rm -rf "$parent"

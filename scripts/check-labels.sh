#!/usr/bin/env bash
# Checks the CTest entries of the release build: every test carries the label of its area, so
# that `ctest -L` can select any part; `-L scenario` selects each test of the suite once; and a
# scenario entry that selects no test fails (its guard, an entry for a scenario that does not
# exist, passes only by failing).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-labels: $*" >&2
  exit 1
}

build=build/release
[ -x "$build/tests/hook_chain" ] || fail "no $build/tests/hook_chain: run scripts/test-all.sh first"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# names LABEL-ARGS...: the tests CTest selects
names() { ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }

names >"$scratch/all"
names -L '^(common|harness|vek|support|suite|scenario|whole_suite|explore)$' >"$scratch/labelled"
diff -u "$scratch/all" "$scratch/labelled" || fail "tests without an area label (- all, + labelled)"

"$build/tests/hook_chain" --list | sed -n 's/^\(.*\): test$/hook_chain.\1/p' | sort >"$scratch/suite"
names -L '^scenario$' >"$scratch/scenarios"
diff -u "$scratch/suite" "$scratch/scenarios" || fail "ctest -L scenario (- the suite's tests, + selected)"

ctest --test-dir "$build" -R '^hook_chain_scenario_entry_selecting_nothing$' --output-on-failure >&2 ||
  fail "a scenario entry that selects no test did not fail"
echo "check-labels: $(wc -l <"$scratch/all") tests, each with its area's label; $(wc -l <"$scratch/scenarios") scenario entries"

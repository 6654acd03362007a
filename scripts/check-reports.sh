#!/usr/bin/env bash
# Checks that the reports survive the scripts and that the contract is written where users look:
# 1. `scripts/run-suite.sh` in each format: its standard output is the suite's report alone (the
#    set-up and the build write to standard error), JSON lines parse one by one and JUnit is
#    well-formed XML with one testcase per test.
# 2. The README's table of scenarios has a row for each test the suite lists, and docs/reports.md
#    names every JSON field and event and every JUnit element that a passing run, a failing run
#    and a listing produce.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-reports: $*" >&2
  exit 1
}

scripts/setup.sh jq libxml2-utils >&2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOOK_CHAIN_BOOTSTRAP=1

# run_suite FORMAT: the report on stdout into $scratch/FORMAT, the rest into FORMAT.err
run_suite() {
  scripts/run-suite.sh -Z unstable-options --format "$1" >"$scratch/$1" 2>"$scratch/$1.err" ||
    { cat "$scratch/$1.err" "$scratch/$1"; fail "run-suite.sh --format $1 failed"; }
  # The set-up and the build say something ("ninja: no work to do." at least), on stderr.
  [ -s "$scratch/$1.err" ] || fail "run-suite.sh --format $1 wrote nothing on stderr: where did the build's output go?"
}

# only_lines FORMAT REGEX: every line of the report matches REGEX
only_lines() {
  if grep -vxE "$2" "$scratch/$1" >"$scratch/stray"; then
    cat "$scratch/stray"
    fail "--format $1: lines that are not the suite's report (above)"
  fi
}

summary='test result: ok\. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in [0-9.]+s'
run_suite pretty
only_lines pretty "|running 7 tests|test [a-z_]+ \.\.\. ok|$summary"
[ "$(grep -c ' \.\.\. ok$' "$scratch/pretty")" -eq 7 ] || fail "--format pretty: not 7 result lines"
run_suite terse
only_lines terse "|running 7 tests|\.+( [0-9]+/[0-9]+)?|$summary"
run_suite json
jq -e -s 'length == 16 and all(.[]; (.type | type) == "string" and (.event | type) == "string")
          and .[0].event == "started" and .[-1].event == "ok"' "$scratch/json" >/dev/null ||
  { cat "$scratch/json"; fail "--format json: not JSON lines of a passing run of 7 tests"; }
run_suite junit
xmllint --noout "$scratch/junit" || fail "--format junit: not well-formed XML"
[ "$(xmllint --xpath 'count(/testsuites/testsuite/testcase)' "$scratch/junit")" = 7 ] ||
  fail "--format junit: not 7 testcase elements"
echo "check-reports: run-suite.sh writes the report alone on stdout in every format"

# The README's table: one row per test.
build/release/tests/hook_chain --list | sed -n 's/: test$//p' >"$scratch/tests"
[ -s "$scratch/tests" ] || fail "the suite lists no tests"
while read -r test; do
  grep -q "^| \`$test\` (" README.md || fail "README: no row for $test in the table of scenarios"
done <"$scratch/tests"

# docs/reports.md: every field, event and element seen. A failing run comes from the suite
# built against a vek that does not exist.
cmake --build --preset release --target hook_chain_missing_product >&2
missing=build/release/tests/faults/hook_chain_missing_product
{
  cat "$scratch/json"
  build/release/tests/hook_chain -Z unstable-options --format json --list
  build/release/tests/hook_chain -Z unstable-options --format json --report-time --exact \
    hook_idle_sets_idle_ready
  "$missing" -Z unstable-options --format json --exact hook_idle_sets_idle_ready || true
} >"$scratch/events"
jq -r 'keys_unsorted[], .event' "$scratch/events" | sort -u >"$scratch/json-words"
"$missing" -Z unstable-options --format junit --exact hook_idle_sets_idle_ready \
  >"$scratch/junit-failed" || true
cat "$scratch/junit" "$scratch/junit-failed" | grep -o '<[a-z-][a-z-]*' | tr -d '<' | sort -u \
  >"$scratch/junit-elements"
grep -q failure "$scratch/junit-elements" || fail "the failing run has no failure element"
while read -r word; do
  grep -qF "\`$word\`" docs/reports.md || fail "docs/reports.md does not name \`$word\`"
done < <(cat "$scratch/json-words" "$scratch/junit-elements")
echo "check-reports: README has a row per scenario; docs/reports.md names $(wc -l <"$scratch/json-words") JSON words and $(wc -l <"$scratch/junit-elements") JUnit elements"

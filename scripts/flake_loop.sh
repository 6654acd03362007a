#!/usr/bin/env bash
# Runs the suite N times in a row and stops at the first run that does not pass, printing its
# report. Usage: scripts/flake_loop.sh N [SUITE [SUITE ARGS...]]
# SUITE defaults to build/release/tests/hook_chain; the runs cycle through the thread modes the
# suite must hold in (default, 1, 7, 64) unless SUITE ARGS are given.
set -euo pipefail

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 N [SUITE [SUITE ARGS...]]" >&2
  exit 2
fi
runs=$1
suite=${2:-build/release/tests/hook_chain}
shift $(( $# >= 2 ? 2 : 1 ))
if [ ! -x "$suite" ]; then
  echo "flake loop: no suite executable at $suite" >&2
  exit 2
fi

modes=("" "--test-threads 1" "--test-threads 7" "--test-threads 64")
report=$(mktemp)
trap 'rm -f "$report"' EXIT

for ((run = 1; run <= runs; run++)); do
  if [ $# -gt 0 ]; then
    args=("$@")
  else
    read -r -a args <<< "${modes[$(( (run - 1) % ${#modes[@]} ))]}"
  fi
  if ! "$suite" "${args[@]}" > "$report" 2>&1; then
    echo "flake loop: run $run of $runs failed (${args[*]:-default threads}):" >&2
    cat "$report" >&2
    exit 1
  fi
done
echo "flake loop: $runs of $runs runs passed"

#!/usr/bin/env bash
# Interrupts a process that lays sandbox fixtures on four threads at random moments, many times,
# and counts the homes left behind: there must be none. Usage:
#   scripts/interrupt_loop.sh [ROUNDS] [BUILD_DIR]     (defaults: 300, build/release)
set -u
# Job control, so the helper does not start with SIGINT ignored as background jobs otherwise do.
set -m
rounds=${1:-300}
build=${2:-build/release}
helper="$build/tests/support/test/interruption_helper"
[ -x "$helper" ] || { echo "no $helper: build the interruption_helper target first" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
left=0
signals=(INT TERM HUP QUIT)
for ((round = 1; round <= rounds; round++)); do
  mkdir "$scratch/tmp"
  TMPDIR="$scratch/tmp" "$helper" --lay-fixtures >/dev/null &
  pid=$!
  sleep "0.0$((RANDOM % 40))"
  kill -"${signals[round % 4]}" "$pid"
  # Bounded: a clean-up that hangs is a failure too.
  for ((wait_round = 0; wait_round < 100; wait_round++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "round $round: still running after 10 s" >&2
    kill -KILL "$pid"
    left=$((left + 1))
  fi
  wait "$pid" 2>/dev/null
  count=$(find "$scratch/tmp" -mindepth 1 -maxdepth 1 | wc -l)
  if ((count > 0)); then
    echo "round $round: $count homes left" >&2
    left=$((left + count))
  fi
  rm -rf "$scratch/tmp"
done
echo "$rounds interruptions, $left homes left"
((left == 0))

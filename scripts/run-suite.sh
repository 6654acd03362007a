#!/usr/bin/env bash
# Sets up, builds the suite with the bundled vek (release preset) and runs it; arguments go to the
# suite's own command line, e.g. `scripts/run-suite.sh --test-threads 1 drains`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target hook_chain
exec build/release/tests/hook_chain "$@"

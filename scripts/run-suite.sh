#!/usr/bin/env bash
# Sets up, builds the suite with the bundled vek (release preset) and runs it; arguments go to the
# suite's own command line, e.g. `scripts/run-suite.sh --test-threads 1 drains`. Everything of the
# set-up and the build goes to standard error: standard output is the suite's report alone, so
# `scripts/run-suite.sh ... --format junit > report.xml` writes a readable report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset release >&2
cmake --build --preset release --target hook_chain >&2
exec build/release/tests/hook_chain "$@"

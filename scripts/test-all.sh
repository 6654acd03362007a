#!/usr/bin/env bash
# Sets up, builds everything (release preset) and runs all of the project's own tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release
ctest --preset release --parallel "$(nproc)"

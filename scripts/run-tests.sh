#!/usr/bin/env bash
# Builds everything with a preset (default: "default") and runs its tests.
# Further arguments go to ctest, e.g.  scripts/run-tests.sh tsan -R Threads
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)" "$@"

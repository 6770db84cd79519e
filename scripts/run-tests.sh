#!/usr/bin/env bash
# Builds everything with a preset (default: "default") and runs its tests.
# --targets "<t...>" builds only those targets; further arguments go to
# ctest, e.g.  scripts/run-tests.sh tsan --targets "polar_tests" -R Threads
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
targets=()
if [ "${1:-}" = "--targets" ]; then
  read -r -a targets <<<"$2"
  shift 2
fi
scripts/deps.sh
cmake --preset "$preset" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build --preset "$preset" --target "${targets[@]}"
else
  cmake --build --preset "$preset"
fi
ctest --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)" "$@"

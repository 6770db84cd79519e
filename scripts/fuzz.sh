#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang with the address and
# undefined-behaviour sanitizers), replays each target's seed corpus in
# fuzz/corpus/, then fuzzes each target for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# seconds defaults to 20; targets to all of perspective, polar, poly, deform
# and serial. The seed corpora are only read: new inputs go to
# build/fuzz/corpus/<target>, which later runs start from as well, and a
# failing input is written to build/fuzz/artifacts/. The run stops at the
# first failure with the fuzzer's report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(perspective polar poly deform serial)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
mkdir -p "$out/artifacts"
for t in "${targets[@]}"; do
  bin="$out/bin/${t}_fuzz"
  seeds="fuzz/corpus/$t"
  grown="$out/corpus/$t"
  mkdir -p "$grown"
  common=(-max_len=512 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$t-")
  echo "== $t: replaying $(find "$seeds" -type f | wc -l) seeds"
  "$bin" "${common[@]}" -runs=0 "$seeds" 2>"$out/$t.replay.log" || { cat "$out/$t.replay.log"; exit 1; }
  echo "== $t: fuzzing for ${seconds} s"
  "$bin" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 "$grown" "$seeds" 2>"$out/$t.log" ||
    { tail -n 60 "$out/$t.log"; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  echo "   $runs executions, $((runs / (seconds > 0 ? seconds : 1))) per second"
done

#!/usr/bin/env bash
# Which lines and branches of the library (src/) and its stand-ins
# (platform/) the whole test suite reaches: clang's source-based coverage.
# Builds build/coverage with clang 14, runs every test with a profile file of
# its own, merges them and prints llvm-cov's per-file line and branch report.
# A tool for finding unreached paths, not a gate: the exit status is ctest's.
#
#   scripts/coverage.sh [ctest arguments...]    e.g. scripts/coverage.sh -R Poly
#
# The merged profile stays in build/coverage/coverage.profdata; for the lines
# of one file:  llvm-cov-14 show -instr-profile=build/coverage/coverage.profdata
#   $(cat build/coverage/objects) src/poly/xformPoly.cpp
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DORB_WERROR=ON -DORB_BUILD_BENCH=OFF >/dev/null
# The build runs the test programs to list their tests; those profiles are
# not the suite's.
rm -rf "$out/profiles" "$out/build-profiles"
LLVM_PROFILE_FILE="$PWD/$out/build-profiles/%p.profraw" cmake --build "$out"

status=0
LLVM_PROFILE_FILE="$PWD/$out/profiles/%p.profraw" \
  ctest --test-dir "$out" -j "$(nproc 2>/dev/null || echo 2)" --output-on-failure "$@" || status=$?

llvm-profdata-14 merge -sparse "$out"/profiles/*.profraw -o "$out/coverage.profdata"
# Every instrumented program and library of the build; the first is named
# plainly, the others with -object.
objects=()
for f in "$out"/bin/* "$out"/lib/*.so*; do
  [ -f "$f" ] && [ ! -L "$f" ] && [ -x "$f" ] || continue
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$f"); else objects+=(-object "$f"); fi
done
echo "${objects[*]}" >"$out/objects"
llvm-cov-14 report -instr-profile="$out/coverage.profdata" -show-branch-summary \
  "${objects[@]}" "$PWD/src" "$PWD/platform"
exit $status

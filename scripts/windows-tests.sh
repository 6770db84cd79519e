#!/usr/bin/env bash
# The Windows stage: cross-builds the library, the examples and the tests for
# 64-bit Windows with MinGW-w64, then runs the examples and every test under
# Wine. Debian has no GoogleTest for the cross compiler, so it is built here
# from Debian's source package (/usr/src/googletest). Further arguments go to
# ctest, e.g.  scripts/windows-tests.sh -R Perspective
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
jobs=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh --windows

# GoogleTest, once per version of the source package.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_prefix=$build/googletest
if [ "$(cat "$gtest_prefix/.version" 2>/dev/null)" != "$gtest_version" ]; then
  echo "== GoogleTest $gtest_version for x86_64-w64-mingw32"
  rm -rf "$gtest_prefix" "$build/googletest-build"
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
  cmake --build "$build/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
  echo "$gtest_version" >"$gtest_prefix/.version"
fi

echo "== Cross build"
cmake -S . -B "$build/orbnlxf" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DORB_WERROR=ON -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null
cmake --build "$build/orbnlxf" -j "$jobs"

# A Wine prefix of the build's own, and one Wine server kept up for the whole
# run rather than started again for each of the many test processes.
export WINEPREFIX=$build/wine WINEDEBUG=-all
if [ ! -d "$WINEPREFIX" ]; then
  echo "== Wine prefix"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
if wineserver --persistent; then
  trap 'wineserver --kill' EXIT
fi
# The first program also starts Wine's background services, which keep its
# output open: under ctest that test would never end. Start them here.
wine cmd /c exit </dev/null >/dev/null 2>&1

for example in "$build"/orbnlxf/bin/*_example.exe; do
  echo "== $(basename "$example")"
  wine "$example"
done

echo "== Tests under Wine"
# Now and then Wine fails to start a test's process under parallel load (the
# test "fails" in no time with no output at all); a second start runs it.
# The native stages run every test once, so a real intermittent fault still
# shows there.
ctest --test-dir "$build/orbnlxf" -j "$jobs" --timeout 300 --output-on-failure --no-tests=error \
  --repeat until-pass:3 "$@"

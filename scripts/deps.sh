#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are installed: installs the
# missing ones when run as root, otherwise prints the commands that would.
#   scripts/deps.sh            the native build, tests and benchmarks
#   scripts/deps.sh --windows  and the Windows cross build run under Wine
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev libeigen3-dev libhwy-dev nlohmann-json3-dev)
# The Python module (python/) and its tests, for the system interpreter; the
# package built by pip or python3-build (setuptools driving CMake, no
# download), its property tests and the check of its type stubs.
packages+=(python3-dev pybind11-dev python3-numpy python3-pytest python3-scipy)
packages+=(python3-pybind11 python3-setuptools python3-wheel python3-build python3-venv python3-hypothesis python3-mypy)
# The Dask helper (python/orbnlxf/dask.py) and its local-cluster test.
packages+=(python3-dask python3-distributed)
if [ "${1:-}" = "--windows" ]; then
  # The posix-thread flavour of the cross compiler (the win32 one lacks
  # std::mutex and std::thread), Wine to run its programs, and the
  # GoogleTest sources to build for it.
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update" >&2
  echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

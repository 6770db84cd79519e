#!/usr/bin/env bash
# The Python package as a user installs it: a wheel built with Debian's
# python3-build from a clean copy of the sources (a lean CMake build of the
# library and the extension only), installed into a fresh virtual environment,
# then the pytest suites, the quick-start example and mypy over the examples
# and the tests, all against the installed package: no PYTHONPATH, no build
# tree. Nothing is downloaded and nothing is written into the source tree.
#   scripts/wheel-tests.sh            prints the wheel's name and size
# ORB_WHEEL_KEEP=<dir> keeps the wheel there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/orbnlxf-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

# What a clean clone holds (with the working tree's edits): the tracked files
# and new ones that are not ignored, no build folders.
mkdir -p "$work/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$work/src"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$work/src"
fi

export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH
start=$(date +%s)
(cd "$work/src" && "$python" -m build --wheel --no-isolation --outdir "$work/dist" >"$work/build.log" 2>&1) || {
  tail -n 60 "$work/build.log"
  exit 1
}
wheel=$(ls "$work"/dist/orbnlxf-*.whl)
echo "wheel: $(basename "$wheel"), $(du -k "$wheel" | cut -f1) KiB, built in $(( $(date +%s) - start )) s"
if [ -n "${ORB_WHEEL_KEEP:-}" ]; then
  mkdir -p "$ORB_WHEEL_KEEP" && cp "$wheel" "$ORB_WHEEL_KEEP/"
fi

# A fresh environment that sees Debian's NumPy, pytest, Hypothesis and mypy,
# and the package only as installed from the wheel.
"$python" -m venv --system-site-packages "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip install --quiet --no-index --no-deps "$wheel"
rm -rf "$work/src"
cd "$work"
"$venv_python" -c "
import sys, orbnlxf
assert orbnlxf.__file__.startswith(sys.prefix), orbnlxf.__file__
print('installed:', orbnlxf.__file__)"
"$venv_python" -m pytest -q -p no:cacheprovider "$root/python/tests"
"$venv_python" "$root/examples/python_quickstart.py" "$work/quickstart.png" >/dev/null
# The stubs against the use the examples and the tests make of them.
"$venv_python" -m mypy --cache-dir "$work/mypy-cache" --config-file "$root/pyproject.toml" \
  "$root/examples/python_quickstart.py" "$root/python/tests"
# The stubs against the installed module itself: every name they declare
# exists with the arguments they give it (names the stubs leave out are not
# reported, so that a binding may land before its stub).
"$venv_python" -m mypy.stubtest orbnlxf --concise --ignore-missing-stub \
  --allowlist "$root/python/stubtest-allowlist.txt"

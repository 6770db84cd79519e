#!/usr/bin/env bash
# Builds the library and its examples and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orbnlxf_examples
for example in poly_example polar_example perspective_example deform_example cpp_example; do
  echo "== $example"
  build/default/bin/$example
done
# The Python quickstart, when the configuration found what the module needs;
# it runs with the interpreter the module was built for.
if grep -q '^ORB_BUILD_PYTHON:BOOL=ON$' build/default/CMakeCache.txt; then
  cmake --build --preset default --target orbnlxf_python
  python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' build/default/CMakeCache.txt)
  echo "== python_quickstart"
  PYTHONPATH=build/default/python "$python" examples/python_quickstart.py build/default/python_quickstart.png
else
  echo "== python_quickstart skipped: the Python module is not configured (scripts/deps.sh installs what it needs)"
fi

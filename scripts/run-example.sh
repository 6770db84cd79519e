#!/usr/bin/env bash
# Builds the library and its examples and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orbnlxf_examples
for example in poly_example polar_example perspective_example deform_example; do
  echo "== $example"
  build/default/bin/$example
done

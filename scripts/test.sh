#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: the native unit tests
# and the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

.venv/bin/cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARVEX_BUILD_MODULE=OFF -DQUARVEX_BUILD_TESTS=ON \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
.venv/bin/cmake --build build/tests
build/tests/pml_unit_tests --gtest_brief=1

# The pytest script (not `python -m pytest`) keeps the source tree off
# sys.path, so the tests exercise the installed package. Exit code 5 (no
# tests collected) is a failure like any other non-zero code.
status=0
.venv/bin/pytest -q -p no:cacheprovider tests || status=$?
if [ "$status" -eq 5 ]; then echo "pytest collected no tests" >&2; fi
exit "$status"

#!/usr/bin/env bash
# Sets everything up (with the test tools and every optional extra), then runs
# the whole test suite: the native unit tests and the Python tests against
# the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

echo "test: building the native unit tests"
.venv/bin/cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARVEX_BUILD_MODULE=OFF -DQUARVEX_BUILD_TESTS=ON \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
.venv/bin/cmake --build build/tests >build/setup-logs/native-tests-build.log 2>&1 \
  || { cat build/setup-logs/native-tests-build.log >&2; exit 1; }
echo "test: native unit tests"
build/tests/pml_unit_tests --gtest_brief=1

# The src layout keeps the source tree off the import path, so the tests
# exercise the installed package. Exit code 5 (no tests collected) is a
# failure like any other non-zero code.
echo "test: Python tests"
status=0
.venv/bin/python -m pytest -q -p no:cacheprovider tests || status=$?
if [ "$status" -eq 5 ]; then echo "pytest collected no tests" >&2; fi
exit "$status"

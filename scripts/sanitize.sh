#!/usr/bin/env bash
# Builds the native tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs both test suites; any report fails.
# Expects scripts/setup.sh to have run (it uses .venv).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
.venv/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEX_SANITIZE=ON \
  -DQUARVEX_BUILD_TESTS=ON -DQUARVEX_BUILD_MODULE=ON \
  -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$PWD/$PY" \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
.venv/bin/cmake --build build/asan

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build/asan/pml_unit_tests --gtest_brief=1

# libstdc++ is preloaded with the runtime so that its exception interceptor
# finds the real __cxa_throw (the interpreter itself does not link libstdc++).
# The Python suite against the sanitized module: a copy of the package with
# the instrumented extension, ahead of the installed one on the path.
pkg=build/asan/pkg
rm -rf "$pkg" && mkdir -p "$pkg"
cp -r src/quarvex_reader "$pkg/"
find "$pkg" -name '_zelkor*.so' -delete
cp build/asan/_zelkor*.so "$pkg/quarvex_reader/"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONPATH="$PWD/$pkg"
# Refuse to go on if the tests would import the uninstrumented package (-P
# keeps the working directory off the path, as the pytest script does).
.venv/bin/python -P -c 'import sys, quarvex_reader._zelkor as z; sys.exit(0 if sys.argv[1] in z.__file__ else 1)' "$PWD/$pkg" \
  || { echo "the sanitized module is not the one imported" >&2; exit 1; }
# Chromium (browser tests) and the Dask worker processes of the cluster tests
# would inherit the preloaded runtime; the native reads they drive are the
# same ones the other tests run here.
.venv/bin/pytest -q -p no:cacheprovider -m "not browser" --ignore=tests/test_fleet_dask.py tests

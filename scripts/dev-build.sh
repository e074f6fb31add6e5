#!/usr/bin/env bash
# Development build: compiles the module in place (src/quarvex_reader/_zelkor*.so)
# and the native unit tests into build/dev. Usage: scripts/dev-build.sh [Debug|Release]
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-$PWD/.venv}  # made by scripts/setup.sh
cmake -S . -B build/dev -G Ninja -DQUARVEX_INPLACE=ON -DQUARVEX_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE="${1:-Debug}" \
  -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build build/dev

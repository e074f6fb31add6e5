#!/usr/bin/env bash
# Builds the package and runs the Python tests on every other supported
# CPython found under pyenv (3.12, the main one, is scripts/test.sh's).
# Each gets its own virtual environment in build/py<version>; optional extras
# are not installed there, so the tests that need them skip.
set -euo pipefail
cd "$(dirname "$0")/.."
versions=${QUARVEX_OTHER_PYTHONS:-"3.10 3.11 3.13"}
for v in $versions; do
  if ! ls -d "$(pyenv root 2>/dev/null || echo /root/.pyenv)"/versions/"$v".* >/dev/null 2>&1 \
     && ! command -v "python$v" >/dev/null; then
    echo "test-pythons: CPython $v not found, skipped"
    continue
  fi
  echo "test-pythons: CPython $v"
  VENV="build/py$v/venv" QUARVEX_PYTHON_VERSION=$v bash scripts/setup.sh
  "build/py$v/venv/bin/python" -m pip --disable-pip-version-check -q install "pytest>=8"
  "build/py$v/venv/bin/python" -m pytest -q -p no:cacheprovider tests
done

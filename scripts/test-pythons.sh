#!/usr/bin/env bash
# Builds the package and runs the Python tests on every other supported
# CPython found under pyenv (3.12, the main one, is scripts/test.sh's).
# Each gets its own virtual environment in build/py<version> with the column,
# export and SQL extras; the viewer, browser and cluster tests need extras
# that are only installed for the main run, and skip here.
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
  "build/py$v/venv/bin/python" -m pip --disable-pip-version-check -q install \
    "pytest>=8" "pyarrow>=14" "pandas>=2" "duckdb>=1.0" 2>&1 | grep -v "^WARNING: Location" || true
  "build/py$v/venv/bin/python" -m pytest -q -p no:cacheprovider tests
done

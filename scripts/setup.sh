#!/usr/bin/env bash
# Sets up everything on a fresh machine: system packages, a CPython 3.12
# virtual environment in .venv, and the package built and installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

find_python312() {
  local v
  v=$(ls -d /root/.pyenv/versions/3.12* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$v" ] && [ -x "$v/bin/python3.12" ]; then echo "$v/bin/python3.12"; return; fi
  command -v python3.12 || { echo "CPython 3.12 not found" >&2; exit 1; }
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python312)" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q pybind11 scikit-build-core cmake ninja pytest
# The fleet extra (Dask, distributed, pyarrow, pandas): its tests run a local cluster.
.venv/bin/python -m pip install -q ".[dask]"

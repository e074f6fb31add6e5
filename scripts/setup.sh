#!/usr/bin/env bash
# Sets up everything on a fresh machine: system packages, a CPython virtual
# environment in .venv, and the package built and installed into it.
#
#   scripts/setup.sh            the package and its command line
#   scripts/setup.sh --test     also the test tools and every optional extra
#
# Safe to run again: each step is skipped when its result is already there,
# and the native module is rebuilt only when a source file changed (the build
# directory is kept, so even then only the changed files recompile). One line
# per step; the full output of a failing step is shown.
set -euo pipefail
cd "$(dirname "$0")/.."

WITH_TESTS=0
[ "${1:-}" = "--test" ] && WITH_TESTS=1
VENV=${VENV:-.venv}
PY_VERSION=${QUARVEX_PYTHON_VERSION:-3.12}
LOG_DIR=build/setup-logs
mkdir -p "$LOG_DIR"

step() {  # step "what" command...: one line, the command's output kept in a log
  local what=$1; shift
  local log="$LOG_DIR/$(echo "$what" | tr -c 'a-zA-Z0-9' '_').log"
  printf 'setup: %s ... ' "$what"
  local start=$SECONDS
  if "$@" >"$log" 2>&1; then
    echo "done ($((SECONDS - start)) s)"
  else
    echo "FAILED"; cat "$log" >&2; exit 1
  fi
}

# System packages: a compiler, GoogleTest for the native tests, RE2 for
# patterns; with --test, Chromium for the browser tests and clang for fuzzing.
apt_wanted=(g++ libgtest-dev libre2-dev pkg-config)
[ $WITH_TESTS = 1 ] && apt_wanted+=(chromium clang)
missing=()
for pkg in "${apt_wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing system packages (${missing[*]})" \
    bash -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ${missing[*]}"
else
  echo "setup: system packages present"
fi

find_python() {
  local v
  v=$(ls -d "$(pyenv root 2>/dev/null || echo /root/.pyenv)"/versions/"$PY_VERSION"* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$v" ] && [ -x "$v/bin/python$PY_VERSION" ]; then echo "$v/bin/python$PY_VERSION"; return; fi
  command -v "python$PY_VERSION" || { echo "CPython $PY_VERSION not found" >&2; exit 1; }
}

if [ ! -x "$VENV/bin/python" ]; then
  step "creating the virtual environment $VENV (CPython $PY_VERSION)" "$(find_python)" -m venv "$VENV"
fi
PIP=("$VENV/bin/python" -m pip --disable-pip-version-check -q)

# Build tools, then (with --test) test tools and every extra: each set is
# installed once, and again only when its list changes.
tools=(pip "pybind11>=3,<4" "scikit-build-core>=0.10" cmake ninja click rich)
if [ "$(cat "$VENV/.quarvex-tools" 2>/dev/null)" != "${tools[*]}" ]; then
  step "installing build tools" "${PIP[@]}" install --upgrade "${tools[@]}"
  echo "${tools[*]}" >"$VENV/.quarvex-tools"
else
  echo "setup: build tools present"
fi
if [ $WITH_TESTS = 1 ]; then
  extras_list=$(sed -n '/^\[project.optional-dependencies\]/,/^\[/p' pyproject.toml | sha256sum | cut -c1-16)
  if [ "$(cat "$VENV/.quarvex-extras" 2>/dev/null)" != "$extras_list" ]; then
    # The extras' own dependencies, without building the package yet.
    step "installing test tools and optional extras" "$VENV/bin/python" - <<'PYEOF'
import subprocess, sys, tomllib
with open("pyproject.toml", "rb") as f:
    groups = tomllib.load(f)["project"]["optional-dependencies"]
reqs = sorted({r for e in ("test", "arrow", "sql", "viewer", "dask", "bench", "hunt") for r in groups.get(e, [])})
subprocess.check_call([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "install", *reqs])
PYEOF
    echo "$extras_list" >"$VENV/.quarvex-extras"
  else
    echo "setup: test tools and optional extras present"
  fi
fi

# The package: rebuilt only when a source, build or packaging file changed.
tree_hash=$(find cpp src CMakeLists.txt pyproject.toml README.md -type f \
  ! -name '*.so' ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
installed_stamp="$VENV/.quarvex-installed"
if [ "$(cat "$installed_stamp" 2>/dev/null)" != "$tree_hash" ]; then
  step "building and installing quarvex_reader (native module)" \
    "${PIP[@]}" install --no-build-isolation .
  echo "$tree_hash" >"$installed_stamp"
else
  echo "setup: quarvex_reader is installed and up to date"
fi

#!/usr/bin/env bash
# Sets everything up, then runs the demo on the bundled sample log (or on the
# log given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m quarvex_reader.demo "$@"

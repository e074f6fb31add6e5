#!/usr/bin/env bash
# Sets everything up, then reads the bundled sample log (or the log given as
# the first argument): the demo's summary and first events, then the
# `quarvex` command line on the same log (info, a few events, the process tree).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A log given by a relative path is relative to where the user stands.
args=("$@")
if [ ${#args[@]} -gt 0 ] && [ -n "${OLDPWD:-}" ] && [[ "${args[0]}" != /* ]] && [ -e "$OLDPWD/${args[0]}" ]; then
  args[0]="$OLDPWD/${args[0]}"
fi
.venv/bin/python -m quarvex_reader.demo "${args[@]}"
log=${args[0]:-$(.venv/bin/python -c 'from quarvex_reader.demo import sample_path; print(sample_path())')}
echo
echo "\$ quarvex info LOG"
.venv/bin/quarvex info "$log"
echo
echo "\$ quarvex events LOG --limit 5 --fields timestamp,process_name,pid,operation,path,result --format csv"
.venv/bin/quarvex events "$log" --limit 5 --fields timestamp,process_name,pid,operation,path,result --format csv
echo
echo "\$ quarvex tree LOG"
.venv/bin/quarvex tree "$log"

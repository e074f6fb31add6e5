#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for SECONDS (default 60), one
# after the other:
#   fuzz_reader  libFuzzer over the native reader (a whole log per input:
#                tables, fields, filters)
#   fuzz_bulk    libFuzzer over the native bulk paths (a whole log per input,
#                opened ordinarily and recovering: columns with stacks and
#                detail text, every export text, counts, summaries, stacks)
#   fuzz_python  atheris over the Python surface (trees, fields, indices, zones)
#   fuzz_files   atheris over files handed to the Python surface (a log:
#                Arrow table, every export, counts, summaries, recovery, the
#                pml export read back; a filter file; a capture's header)
# Every run has a memory limit (RSS and single allocations): an input that
# makes the reader use much more memory than its size warrants is a finding.
# Exits non-zero on any finding; reproducers land in build/fuzz/artifacts.
# The working corpora (build/fuzz/corpus-*) persist between runs and start
# from seeds that fuzz/make_corpus.py writes with the project's writer, plus
# the kept reproducers in fuzz/regressions.
# Usage: scripts/fuzz.sh [SECONDS]   (expects scripts/setup.sh to have run)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
OUT=build/fuzz
PY=$PWD/.venv/bin/python
rm -rf "$OUT/artifacts"  # only this run's findings
mkdir -p "$OUT/obj" "$OUT/seeds" "$OUT/artifacts"
for target in reader bulk python files; do mkdir -p "$OUT/corpus-$target"; done

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null
fi
CLANG=${CLANG:-}
if [ -z "$CLANG" ]; then
  for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null; then CLANG=$c; break; fi
  done
fi
[ -n "$CLANG" ] || { echo "clang++ not found (apt-get install clang libclang-rt-dev)" >&2; exit 1; }
"$PY" -c 'import atheris' 2>/dev/null || "$PY" -m pip install -q atheris

SAN=(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1)
CXXFLAGS=(-std=c++20 -Icpp -Wall -Wextra -Werror "${SAN[@]}")

# -- the native targets: the core library's sources and each fuzz entry
# point, compiled two at a time (the machine is shared), recompiled when
# changed.
objs=()
stale=()
for src in cpp/*.cpp fuzz/fuzz_reader.cpp fuzz/fuzz_bulk.cpp; do
  case "$src" in cpp/_zelkor*) continue ;; esac
  obj="$OUT/obj/$(basename "${src%.cpp}").o"
  case "$src" in fuzz/*) ;; *) objs+=("$obj") ;; esac
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find cpp -name '*.h' -newer "$obj" -print -quit)" ]; then
    stale+=("$src")
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  printf '%s\n' "${stale[@]}" | xargs -P 2 -I{} sh -c \
    '"$0" "$@" -fsanitize=fuzzer-no-link -c "{}" -o "'"$OUT"'/obj/$(basename "{}" .cpp).o"' "$CLANG" "${CXXFLAGS[@]}"
fi
for target in fuzz_reader fuzz_bulk; do
  "$CLANG" "${SAN[@]}" -fsanitize=fuzzer "${objs[@]}" "$OUT/obj/$target.o" -o "$OUT/$target" -lre2 -lpthread
done

# -- the Python target's module: the extension built by clang with the same
# sanitizers and libFuzzer's coverage, loaded with atheris's runtime.
# (Without the vptr and function checks of UBSan: the runtime atheris preloads
# lacks their handlers.)
"$PWD/.venv/bin/cmake" -S . -B "$OUT/module" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEX_SANITIZE=OFF \
  -DQUARVEX_BUILD_TESTS=OFF -DQUARVEX_BUILD_MODULE=ON -DCMAKE_CXX_COMPILER="$CLANG" \
  -DCMAKE_CXX_FLAGS="${SAN[*]} -fsanitize=fuzzer-no-link -fno-sanitize=vptr,function" \
  -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$PY" \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
"$PWD/.venv/bin/cmake" --build "$OUT/module" -j2 >/dev/null
pkg="$OUT/pkg"
rm -rf "$pkg" && mkdir -p "$pkg"
cp -r src/quarvex_reader "$pkg/"
find "$pkg" -name '_zelkor*.so' -delete
cp "$OUT"/module/_zelkor*.so "$pkg/quarvex_reader/"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Leaks of a whole-run fuzzer are not findings here: the reader frees what it
# owns, and the interpreter keeps its objects until exit.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1
asan_runtime="$("$PY" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')"
# The tree's package as built above, under the sanitizers' runtime.
python_target() {
  LD_PRELOAD="$asan_runtime" PYTHONPATH="$PWD/$pkg" "$PY" -P "$@"
}
python_target fuzz/make_corpus.py "$OUT/seeds"  # this tree's writers

status=0
# The memory limits: a process above RSS_MB, or one allocation above
# MALLOC_MB, is a finding (an input of at most 64 KiB has no business
# needing either). The interpreter, pyarrow and the sanitizers' shadow take
# a few hundred MB of the limit before the first input.
RSS_MB=${FUZZ_RSS_LIMIT_MB:-2048}
MALLOC_MB=${FUZZ_MALLOC_LIMIT_MB:-512}
common=(-max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb="$RSS_MB" -malloc_limit_mb="$MALLOC_MB"
        -print_final_stats=1 -artifact_prefix="$OUT/artifacts/")

# What a run prints at its end: executions, coverage, corpus, and any report.
summary() {
  grep -E "^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::(number_of_executed_units|peak_rss)|==[0-9]+==ERROR|==FINDING==|SUMMARY|.*runtime error|.*(out-of-memory|malloc\(| === Uncaught))" "$1" || true
}

# run NAME COMMAND...: one target for SECONDS_EACH, its log in $OUT/NAME.log.
run() {
  local name=$1
  shift
  echo "== $name for ${SECONDS_EACH}s"
  if ! "$@" >"$OUT/$name.log" 2>&1; then
    status=1
  fi
  summary "$OUT/$name.log"
}

run fuzz_reader "$OUT/fuzz_reader" "${common[@]}" -max_len=65536 "$OUT/corpus-reader" "$OUT/seeds" fuzz/regressions
run fuzz_bulk "$OUT/fuzz_bulk" "${common[@]}" -max_len=65536 "$OUT/corpus-bulk" "$OUT/seeds" fuzz/regressions

run fuzz_python python_target fuzz/fuzz_python.py "$OUT/seeds/sample.pml" "${common[@]}" -max_len=512 \
  "$OUT/corpus-python"
run fuzz_files python_target fuzz/fuzz_files.py "${common[@]}" -max_len=65536 "$OUT/corpus-files" "$OUT/seeds" \
  fuzz/regressions

if [ "$status" -ne 0 ]; then
  echo "fuzzing found something: see $OUT/*.log and $OUT/artifacts/" >&2
fi
exit "$status"

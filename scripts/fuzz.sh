#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for SECONDS (default 60):
#   fuzz_reader  libFuzzer over the native reader (a whole log per input)
#   fuzz_python  atheris over the Python surface (trees, fields, indices, zones)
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
mkdir -p "$OUT/obj" "$OUT/seeds" "$OUT/corpus-reader" "$OUT/corpus-python" "$OUT/artifacts"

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

# -- the native target: the core library's sources and the fuzz entry point,
# compiled two at a time (the machine is shared), recompiled when changed.
objs=()
stale=()
for src in cpp/*.cpp fuzz/fuzz_reader.cpp; do
  case "$src" in cpp/_zelkor*) continue ;; esac
  obj="$OUT/obj/$(basename "${src%.cpp}").o"
  objs+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find cpp -name '*.h' -newer "$obj" -print -quit)" ]; then
    stale+=("$src")
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  printf '%s\n' "${stale[@]}" | xargs -P 2 -I{} sh -c \
    '"$0" "$@" -fsanitize=fuzzer-no-link -c "{}" -o "'"$OUT"'/obj/$(basename "{}" .cpp).o"' "$CLANG" "${CXXFLAGS[@]}"
fi
"$CLANG" "${SAN[@]}" -fsanitize=fuzzer "${objs[@]}" -o "$OUT/fuzz_reader" -lre2 -lpthread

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

"$PY" fuzz/make_corpus.py "$OUT/seeds"  # the installed package's writer

status=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Leaks of a whole-run fuzzer are not findings here: the reader frees what it
# owns, and the interpreter keeps its objects until exit.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1
common=(-max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$OUT/artifacts/")

# What a run prints at its end: executions, coverage, corpus, and any report.
summary() {
  grep -E "^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::(number_of_executed_units|peak_rss)|==[0-9]+==ERROR|SUMMARY|.*runtime error| === Uncaught)" "$1" || true
}

echo "== fuzz_reader for ${SECONDS_EACH}s"
if ! "$OUT/fuzz_reader" "${common[@]}" -max_len=65536 "$OUT/corpus-reader" "$OUT/seeds" fuzz/regressions \
    >"$OUT/reader.log" 2>&1; then
  status=1
fi
summary "$OUT/reader.log"

echo "== fuzz_python for ${SECONDS_EACH}s"
asan_runtime="$("$PY" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')"
if ! LD_PRELOAD="$asan_runtime" PYTHONPATH="$PWD/$pkg" \
    "$PY" -P fuzz/fuzz_python.py "$OUT/seeds/sample.pml" "${common[@]}" -max_len=512 "$OUT/corpus-python" \
    >"$OUT/python.log" 2>&1; then
  status=1
fi
summary "$OUT/python.log"

if [ "$status" -ne 0 ]; then
  echo "fuzzing found something: see $OUT/reader.log, $OUT/python.log and $OUT/artifacts/" >&2
fi
exit "$status"

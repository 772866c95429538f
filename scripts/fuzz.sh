#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and runs each from its corpus.
#
#   scripts/fuzz.sh [seconds per target, default 30] [target names...]
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run at
# the same time and build jobs, default 4), FUZZ_RUNS (stop a target earlier,
# after this many executions), CC/CXX (default clang-16).
# A crash, a hang (an input that takes more than 10 s), a leak or an abort of
# the target fails the run: its input is printed and kept under
# <build dir>/fuzz-artifacts/<target>/. New inputs the runs find are kept
# under <build dir>/fuzz-work/<target>/ and used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
build="${FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-4}"
export CC="${CC:-clang-16}" CXX="${CXX:-clang++-16}"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for d in fuzz/*/; do
    name="$(basename "$d")"
    [ -f "fuzz/$name/$name.cpp" ] && targets+=("$name")
  done
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

logs="$build/fuzz-logs"
mkdir -p "$logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Readable stacks in crash reports when a symbolizer is installed.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}"
    break
  fi
done

run_one() {
  local name="$1"
  local work="$build/fuzz-work/$name" artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  for dict in "fuzz/$name"/*.dict; do
    [ -f "$dict" ] && args+=(-dict="$dict")
  done
  local status=0
  "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "fuzz/$name/corpus" >"$logs/$name.log" 2>&1 ||
    status=$?
  echo "$status" >"$logs/$name.status"
}

for name in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "no fuzz target $name (fuzz/CMakeLists.txt)" >&2; exit 2; }
done
for name in "${targets[@]}"; do
  rm -rf "$build/fuzz-artifacts/$name" "$logs/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
printf '%-20s %15s  %s\n' target executions result
for name in "${targets[@]}"; do
  status="$(cat "$logs/$name.status" 2>/dev/null || echo 1)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)"
  if [ "$status" -eq 0 ]; then
    printf '%-20s %15s  %s\n' "$name" "${execs:-?}" ok
    continue
  fi
  failed=1
  printf '%-20s %15s  %s\n' "$name" "${execs:-?}" "FAILED (exit $status)"
  echo "---- $name: end of log ($logs/$name.log)"
  grep -v '^#[0-9]' "$logs/$name.log" | tail -n 60
  for input in "$build/fuzz-artifacts/$name"/*; do
    [ -f "$input" ] || continue
    echo "---- $name: input $input ($(wc -c <"$input") bytes), base64:"
    base64 -w 76 "$input" | head -n 200
    echo "---- as text:"
    head -c 2048 "$input" | od -A d -c | head -n 60
  done
  echo "---- fix the reader, then add the input to fuzz/$name/corpus/ as a regression"
done
exit "$failed"

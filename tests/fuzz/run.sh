#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for a while with its seed corpus.
# Usage: run.sh [seconds per target, default 10] [target...]
#   (a target is the name of tests/fuzz/<name>_fuzz.cpp; default all of them)
# TVK_FUZZ_BUILD: the build folder (build/fuzz). TVK_FUZZ_OUT: where new
# corpus entries and findings go (a fresh temporary folder). The seeds in the
# repository are read, never written.
# Exits 1 when a target found a crash, a leak or a failed property; the input
# is kept under $TVK_FUZZ_OUT/<target>/findings/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
seconds=${1:-10}
[ $# -gt 0 ] && shift
build=${TVK_FUZZ_BUILD:-$repo/build/fuzz}
out=${TVK_FUZZ_OUT:-$(mktemp -d /tmp/tvk-fuzz.XXXXXX)}

# A build folder already set up with the targets (scripts/test.sh's) is used
# as it is.
if ! grep -qs '^TVK_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake -S "$repo" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTVK_SANITIZE=ON -DTVK_FUZZ=ON -DTVK_BUILD_GTK=OFF -DTVK_BUILD_TESTS=OFF >"$out/cmake.log" 2>&1 \
    || { cat "$out/cmake.log"; exit 1; }
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi
cmake --build "$build" -j"${TVK_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}" >"$out/build.log" 2>&1 \
  || { tail -50 "$out/build.log"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$repo/tests/ubsan.supp}
failed=0
printf '%-16s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  work="$out/$t"
  mkdir -p "$work/corpus" "$work/findings"
  seeds="$here/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  rc=0
  "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len="${TVK_FUZZ_MAX_LEN:-8192}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" $seeds \
    >"$work/log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  units=$(ls "$work/corpus" | wc -l)
  if [ "$rc" -eq 0 ]; then result=ok; else result="FOUND (exit $rc): $(ls "$work/findings" | head -3 | tr '\n' ' ')"; failed=1; fi
  printf '%-16s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "${speed:-?}" "$units" "$result"
  if [ "$rc" -ne 0 ]; then grep -m1 -A12 -E 'ERROR: |property failed|runtime error' "$work/log" || tail -20 "$work/log"; fi
done
echo "logs, new inputs and findings: $out"
exit $failed

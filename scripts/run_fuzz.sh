#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for FUZZ_SECONDS each (default 60) and prints libFuzzer's
# closing line for each. Fails on the first crash, leak report, timeout or out-of-memory; the
# input that caused it is left in build/fuzz/artifacts/. The corpora grow in build/fuzz/corpus/
# (outside git); the checked-in seeds are read, never written.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-"container arrow_ipc vbz sidecar tables file"}
BUILD=build/fuzz
SEEDS=orvalune-pod5/fuzz/seeds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer

mkdir -p "$BUILD/artifacts"
status=0
for t in $TARGETS; do
  mkdir -p "$BUILD/corpus/$t"
  log="$BUILD/fuzz_$t.log"
  # -timeout: one input may take at most 10 s; -rss_limit_mb (and with it the malloc limit): a
  # run may hold at most 2.5 GB. Any of these, a crash or a leak ends the run with exit code 77.
  "$BUILD/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2560 \
    -error_exitcode=77 -timeout_exitcode=77 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$t-" "$BUILD/corpus/$t" "$SEEDS/$t" >"$log" 2>&1
  rc=$?
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1)
  if [ $rc -ne 0 ] || [ -z "$done_line" ]; then
    echo "fuzz_$t: FAILED (exit $rc); log $log:"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20
    status=1
  else
    echo "fuzz_$t: $done_line"
  fi
done
exit $status

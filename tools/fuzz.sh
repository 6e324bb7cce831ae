#!/usr/bin/env bash
# Runs the model fuzzer against each library for a bounded time, starting
# from the committed seed corpus.
#
#   ZEMBRIX_FUZZ_SECONDS   seconds per library (default 60)
#   ZEMBRIX_FUZZ_LIBRARIES which libraries (default "bare site")
#
# New interesting inputs go to build/fuzz/corpus/<library>, never into the
# tree. libFuzzer's progress goes to build/fuzz/<library>.log; its last lines
# are shown when it finds a fault. A crash (a model mismatch, a sanitizer
# report, a timeout or running out of memory) is written straight into
# tests/fuzz/corpus/<library>/ as crash-*, timeout-*, oom-* or leak-*, and
# the script fails. Commit that file
# with the fix: the replay test (zembrix_fuzz_replay_<library>) runs every
# file of that directory in every build, so the input stays a regression test.
# The log gives each kept input in base64 as well, for a machine whose tree is
# not kept (CI): echo <text> | base64 -d > tests/fuzz/corpus/<library>/<name>
# To reproduce one: build/fuzz/tests/fuzz/zembrix_fuzz_<library> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ZEMBRIX_FUZZ_SECONDS:-60}
libraries=${ZEMBRIX_FUZZ_LIBRARIES:-bare site}

cmake --workflow --preset fuzz

# The library's primitives default to the C library's, which AddressSanitizer
# watches: memory the library failed to give back shows as a leak.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for lib in $libraries; do
  seeds=tests/fuzz/corpus/$lib
  work=build/fuzz/corpus/$lib
  log=build/fuzz/$lib.log
  mkdir -p "$work"
  echo "== fuzzing Zembrix ${lib} for ${seconds} s (progress in $log)"
  # -max_len: an input's operations; 4 KiB is a few thousand of them.
  if ! build/fuzz/tests/fuzz/zembrix_fuzz_"$lib" \
      -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
      -report_slow_units=3600 -print_final_stats=1 -artifact_prefix="$seeds/" \
      "$work" "$seeds" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzzing Zembrix ${lib} found a fault; the input is in $seeds/" >&2
    # A CI machine's tree is thrown away: the log keeps the input.
    for kept in "$seeds"/crash-* "$seeds"/timeout-* "$seeds"/oom-* "$seeds"/leak-*; do
      if [ -e "$kept" ]; then echo "$kept base64: $(base64 -w0 "$kept")" >&2; fi
    done
    status=1
  else
    echo "fuzzing Zembrix ${lib}: no fault; $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | sed 's/.*: //') inputs run"
  fi
done
exit $status

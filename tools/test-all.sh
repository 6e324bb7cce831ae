#!/usr/bin/env bash
# Builds and runs every test: the native suites, then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --workflow --preset test
# The native build's tests again, under valgrind memcheck.
bash tools/valgrind.sh
cmake --workflow --preset asan
cmake --workflow --preset tsan
cmake --workflow --preset i686
# The model fuzzer under libFuzzer, 60 s per library (ZEMBRIX_FUZZ_SECONDS).
bash tools/fuzz.sh
# Benchmarks are not tests: they are built and each run once, briefly, so
# that they cannot rot. Figures come from tools/bench-compare.sh.
cmake --preset bench
cmake --build --preset bench
bench_log=build/bench/smoke.log
build/bench/bench/zembrix_micro_bench --benchmark_min_time=0.01 >"$bench_log" 2>&1 ||
  { cat "$bench_log"; exit 1; }
for contender in libc bare site mtrace; do
  build/bench/bench/zembrix_churn_$contender 1000 10000 2 >>"$bench_log" 2>&1 || { cat "$bench_log"; exit 1; }
done
for contender in libc bare site; do
  build/bench/bench/zembrix_lua_$contender 0 >>"$bench_log" 2>&1 || { cat "$bench_log"; exit 1; }
done
echo "benchmarks: built and smoke-run (log in $bench_log)"

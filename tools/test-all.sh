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
# Windows, 64-bit: both DLLs cross-built with MinGW-w64, every test run under
# wine64 (the first configure starts the build's Wine prefix).
cmake --workflow --preset mingw64
# The demo writes the same report under Wine as on Linux, line for line
# (Windows' C runtime ends the lines it writes with "\r\n").
for flavour in site bare; do
  linux_text=build/mingw64/demo_$flavour.linux.txt
  wine_text=build/mingw64/demo_$flavour.wine.txt
  build/native/examples/demo_$flavour >"$linux_text" 2>&1
  WINEPREFIX="$PWD/build/mingw64/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    /usr/lib/wine/wine64 build/mingw64/bin/demo_$flavour.exe 2>&1 | sed 's/\r$//' >"$wine_text"
  diff -u "$linux_text" "$wine_text"
  echo "demo_$flavour: the report under Wine matches the Linux one ($(wc -l <"$wine_text") lines)"
done
# Windows, 32-bit: built and export tables checked, not run (see README).
cmake --workflow --preset mingw32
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
echo "benchmarks: built and smoke-run (log in $bench_log)"

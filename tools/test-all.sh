#!/usr/bin/env bash
# Builds and runs every test, stage by stage. Every stage runs even when an
# earlier one failed; each ends with one closing line, and the run with
# "N passed, N failed" over the stages (non-zero exit status if any failed).
#
# To add a stage: one `stage NAME COMMAND...` line below. The command runs
# in a subshell with `set -e`, so a shell function works as well.
set -uo pipefail
cd "$(dirname "$0")/.."

stages_passed=0
stages_failed=0
failed_stages=()
stage() {
  local name=$1 start=$SECONDS rc
  shift
  echo "==== stage $name: $*"
  (set -e; "$@")
  rc=$?
  if [ $rc -eq 0 ]; then
    stages_passed=$((stages_passed + 1))
    echo "==== stage $name: passed ($((SECONDS - start)) s)"
  else
    stages_failed=$((stages_failed + 1))
    failed_stages+=("$name")
    echo "==== stage $name: FAILED (exit $rc, $((SECONDS - start)) s)"
  fi
}

# A workflow preset, then the reason of every test it skipped.
#   ctest_workflow WORKFLOW-PRESET BUILD-DIRECTORY-NAME
ctest_workflow() {
  cmake --workflow --preset "$1"
  bash tools/ctest-skips.sh "build/$2"
}

# The demo writes the same report under Wine as on Linux, line for line
# (Windows' C runtime ends the lines it writes with "\r\n").
wine_demo_matches() {
  local flavour linux_text wine_text
  for flavour in site bare; do
    linux_text=build/mingw64/zembrix_demo_$flavour.linux.txt
    wine_text=build/mingw64/zembrix_demo_$flavour.wine.txt
    build/native/examples/zembrix_demo_$flavour >"$linux_text" 2>&1
    WINEPREFIX="$PWD/build/mingw64/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      /usr/lib/wine/wine64 build/mingw64/bin/zembrix_demo_$flavour.exe 2>&1 | sed 's/\r$//' >"$wine_text"
    diff -u "$linux_text" "$wine_text"
    echo "zembrix_demo_$flavour: the report under Wine matches the Linux one ($(wc -l <"$wine_text") lines)"
  done
}

# Benchmarks are not tests: they are built and each run once, briefly, so
# that they cannot rot. Figures come from tools/bench-compare.sh.
bench_smoke() {
  cmake --preset bench
  cmake --build --preset bench
  local log=build/bench/smoke.log
  build/bench/bench/zembrix_micro_bench --benchmark_min_time=0.01 >"$log" 2>&1 || { cat "$log"; return 1; }
  local contender
  for contender in libc bare site mtrace; do
    build/bench/bench/zembrix_churn_$contender 1000 10000 2 >>"$log" 2>&1 || { cat "$log"; return 1; }
  done
  for contender in libc bare site; do
    build/bench/bench/zembrix_lua_$contender 0 >>"$log" 2>&1 || { cat "$log"; return 1; }
  done
  for contender in std bare site; do
    build/bench/bench/zembrix_cxx_churn_$contender 1000 10000 >>"$log" 2>&1 || { cat "$log"; return 1; }
  done
  echo "benchmarks: built and smoke-run (log in $log)"
}

stage deps bash tools/install-deps.sh
stage native ctest_workflow test native
# The native build's tests again, under valgrind memcheck.
stage valgrind bash tools/valgrind.sh
stage asan ctest_workflow asan asan
stage tsan ctest_workflow tsan tsan
stage i686 ctest_workflow i686 i686
# Windows, 64-bit: both DLLs cross-built with MinGW-w64, every test run under
# wine64 (the first configure starts the build's Wine prefix).
stage mingw64 ctest_workflow mingw64 mingw64
stage wine-demo wine_demo_matches
# Windows, 32-bit: built and export tables checked, not run (see README).
stage mingw32 ctest_workflow mingw32 mingw32
stage headers bash tools/check-headers.sh
stage consumers bash tools/consumer-test.sh
stage demo cmake --workflow --preset demo
# The model fuzzer under libFuzzer, 60 s per library (ZEMBRIX_FUZZ_SECONDS);
# its progress goes to build/fuzz/<library>.log.
stage fuzz bash tools/fuzz.sh
stage bench bench_smoke

echo "==== stages: $stages_passed passed, $stages_failed failed${failed_stages[*]:+ (${failed_stages[*]})}"
[ $stages_failed -eq 0 ]

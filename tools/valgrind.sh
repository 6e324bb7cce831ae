#!/usr/bin/env bash
# Runs the native test programs under valgrind memcheck: any invalid read or
# write, use of uninitialised memory, or definite leak fails the run.
#
#   BUILD_DIR   the build to test (default build/native, which
#               `cmake --workflow --preset test` leaves behind)
#
# Each suite runs whole in one process, which is much faster than one
# process per test. A test that needs a freshly loaded library (lifetime
# totals and the compaction threshold still at their load-time values) skips
# itself there, or fails for finding earlier tests' totals; those are then
# run again, each in a process of its own, and must pass there. A memcheck
# error (exit 99) fails the run wherever it happens.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/native}
logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"

# --fair-sched: valgrind runs one thread at a time, and by default the thread
# that gives the turn up may take it straight back; a test whose threads
# yield to each other (a report written while four threads log) then spent
# minutes on one thread instead of seconds.
# libunwind (the hooks' unwinder) probes addresses through write(2):
# tests/libunwind.supp says why that is no fault; tests/fork.supp, why a
# child forked while another thread runs seems to lose that thread's state.
export VALGRIND_OPTS="--suppressions=$PWD/tests/libunwind.supp --suppressions=$PWD/tests/fork.supp --error-exitcode=99 --fair-sched=yes --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes --num-callers=30"

# Runs "$@" under memcheck with its output in $logs/$name.log. Exit status:
# 0 passed, 99 memcheck found errors, anything else the program failed.
vg() {
  local name=${1//\//_}
  shift
  local rc=0
  valgrind "$@" >"$logs/$name.log" 2>&1 || rc=$?
  return $rc
}
# The same, failing loudly on any failure.
vg_strict() {
  local rc=0
  vg "$@" || rc=$?
  if [ $rc -ne 0 ]; then
    echo "FAILED under valgrind (exit $rc): ${*:2}" >&2
    tail -n 60 "$logs/${1//\//_}.log" >&2
  fi
  return $rc
}
export -f vg vg_strict
export logs

status=0
start=$SECONDS
declare -A suite_rc
pids=()
# Left out: forks while four threads churn. Valgrind runs one thread at a
# time, so the race it is there for cannot happen here, and it costs the
# stage minutes. The fork made while another thread holds the lock still
# runs.
not_under_valgrind=-Fork.ChildrenForkedWhileThreadsChurnWork
for suite in zembrix_bare_tests zembrix_site_tests; do
  vg "$suite" "$build/tests/$suite" --gtest_filter="$not_under_valgrind" &
  pids+=("$suite:$!")
done
vg_strict zembrix_fuzz_replay_bare "$build/tests/fuzz/zembrix_fuzz_replay_bare" tests/fuzz/corpus/bare || status=1
vg_strict zembrix_fuzz_replay_site "$build/tests/fuzz/zembrix_fuzz_replay_site" tests/fuzz/corpus/site || status=1
vg_strict zembrix_c_bare "$build/tests/zembrix_c_bare" || status=1
vg_strict zembrix_c_site "$build/tests/zembrix_c_site" || status=1
# The fault sweeps over real libraries, where the build has them.
for sweep in "$build"/tests/real_clients/zembrix_sweep_*; do
  [ -x "$sweep" ] || continue
  name=${sweep##*/}
  case $name in
    zembrix_sweep_openssl_*)
      # Its mode is its argument, each in a process of its own (as ctest
      # runs it). Its sweep runs each of its two sweeps' 4,400-odd runs in a
      # child process, which memcheck makes a quarter of an hour: here each
      # sweeps its first 150 runs, past the first allocations that reach
      # the planted leak's (about run 45).
      vg_strict "$name.cleanup" --suppressions=tests/real_clients/libxml2.supp "$sweep" cleanup || status=1
      vg_strict "$name.planted" --suppressions=tests/real_clients/libxml2.supp "$sweep" cleanup planted || status=1
      ZEMBRIX_SWEEP_RUNS=150 vg_strict "$name.sweep" --suppressions=tests/real_clients/libxml2.supp "$sweep" sweep ||
        status=1
      ;;
    *) vg_strict "$name" --suppressions=tests/real_clients/libxml2.supp "$sweep" || status=1 ;;
  esac
done
# The hooks' place of the program itself, started by a bare name: the path
# the kernel gives is read into a buffer of the hooks' own.
if [ -x "$build/tests/hooks/zembrix_hooks_modules_bare" ]; then
  PATH="$build/tests/hooks:$PATH" vg_strict zembrix_hooks_modules_bare_program zembrix_hooks_modules_bare program ||
    status=1
fi
for entry in "${pids[@]}"; do
  rc=0
  wait "${entry#*:}" || rc=$?
  suite_rc[${entry%%:*}]=$rc
done

# Memcheck errors fail at once; skipped and failed tests run again alone.
alone=0
for suite in zembrix_bare_tests zembrix_site_tests; do
  rc=${suite_rc[$suite]}
  if [ "$rc" -eq 99 ] || ! grep -q '^\[==========\] .* ran\.' "$logs/$suite.log"; then
    echo "FAILED under valgrind (exit $rc): $suite" >&2
    tail -n 60 "$logs/$suite.log" >&2
    status=1
  fi
  sed -n 's/^\[  \(SKIPPED\|FAILED \) \] \([^ ,]*\)\(, where\| (\).*$/\2/p' "$logs/$suite.log" |
    sort -u >"$logs/$suite.alone"
  alone=$((alone + $(wc -l <"$logs/$suite.alone")))
done
for suite in zembrix_bare_tests zembrix_site_tests; do
  sed "s|^|$suite |" "$logs/$suite.alone"
done | xargs -r -P 2 -L 1 bash -c 'vg_strict "$0.$1" "'"$build"'/tests/$0" --gtest_filter="$1"' || status=1

tests=$(cat "$logs"/*.log | grep -c '^\[       OK \]' || true)
echo "valgrind memcheck: $tests gtest cases passed ($alone of them run again alone), fuzz corpus replayed," \
     "C hosts and fault sweeps run; $((SECONDS - start)) s; logs in $logs"
[ $status -eq 0 ] || echo "valgrind memcheck FAILED" >&2
exit $status

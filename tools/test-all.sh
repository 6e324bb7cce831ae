#!/usr/bin/env bash
# Builds and runs the tests, stage by stage. Every chosen stage runs even when
# an earlier one failed; each ends with one closing line, and the run with
# "N passed, N failed" over the stages (non-zero exit status if any failed).
#
#   tools/test-all.sh                  every stage (what CI runs)
#   tools/test-all.sh --only a,b       only these stages, in the table's order
#   tools/test-all.sh --skip a,b       every stage but these
#   tools/test-all.sh --list           the stages that would run, with what
#                                      each does (with --only/--skip too);
#                                      runs nothing
#
# The deps stage installs only what the chosen stages need. Some stages use
# an earlier stage's build: valgrind and wine-demo need native's, wine-demo
# mingw64's as well.
#
# To add a stage: one `stage NAME "WHAT" COMMAND...` line in the table below.
# The command runs in a subshell with `set -e`, so a shell function works as
# well.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo usage: >&2
  sed -n '6,11s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

# ------------------------------------------------------------ what stages run

# A workflow preset, then the reason of every test it skipped.
#   ctest_workflow WORKFLOW-PRESET BUILD-DIRECTORY-NAME
ctest_workflow() {
  cmake --workflow --preset "$1"
  bash tools/ctest-skips.sh "build/$2"
}

# deps_for: the stages the deps stage installs for, comma-separated; empty
# for every stage.
install_deps() {
  bash tools/install-deps.sh ${deps_for:+--for "$deps_for"}
}

# The demo writes the same report under Wine as on Linux, line for line
# (Windows' C runtime ends the lines it writes with "\r\n").
bookkeeping_figures_out() {
  sed -E -e 's/^(Extra memory for debug info: )[0-9]+ bytes \([0-9.]+ Kb\)$/\1N bytes (N Kb)/' \
    -e 's/^(Average per pointer )[0-9.]+ bytes$/\1N bytes/' "$1"
}

wine_demo_matches() {
  local flavour linux_text wine_text
  for flavour in site bare; do
    linux_text=build/mingw64/zembrix_demo_$flavour.linux.txt
    wine_text=build/mingw64/zembrix_demo_$flavour.wine.txt
    build/native/examples/zembrix_demo_$flavour >"$linux_text" 2>&1
    WINEPREFIX="$PWD/build/mingw64/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      /usr/lib/wine/wine64 build/mingw64/bin/zembrix_demo_$flavour.exe 2>&1 | sed 's/\r$//' >"$wine_text"
    # The two bookkeeping figures depend on where the system puts the heap
    # (seen 4,096 bytes apart between two Linux runs): every other line,
    # every other figure, must match.
    diff -u <(bookkeeping_figures_out "$linux_text") <(bookkeeping_figures_out "$wine_text")
    echo "zembrix_demo_$flavour: the report under Wine matches the Linux one ($(wc -l <"$wine_text") lines)"
  done
}

# The frame-rule unwinder's figures stand for libunwind's stacks only while
# it gives them: at every walk of the hooks in a libxml2 parse, at every
# allocation of two parses, and through a module replaced by one whose
# callback returns to the same address (bench/unwind_rules.c).
unwinders_smoke() {
  local bin=build/bench/bench log=$1 line
  [ -x $bin/zembrix_unwind_check ] || { echo "unwinders: not built (libunwind-dev or libxml2-dev missing)"; return 0; }
  line=$(XML_UNWIND_VERIFY=1 $bin/zembrix_xml_unwind_client hooks-rules 1 | tee -a "$log" | grep '^walks=') || return 1
  [[ $line =~ ^walks=[1-9][0-9]*\ differ_from_libunwind=0$ ]] || { echo "unwinders: hooks-rules: $line"; return 1; }
  line=$($bin/zembrix_xml_unwind_client compare 1 | tee -a "$log" | grep '^stacks=') || return 1
  [[ $line =~ ^stacks=([0-9]+)\ .*\ rules_as_libunwind=([0-9]+) ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] ||
    { echo "unwinders: compare: $line"; return 1; }
  $bin/zembrix_unwind_check $bin/zembrix_unwind_plugin_2.so $bin/zembrix_unwind_plugin_40.so >>"$log" || return 1
  awk '/^verdict rules/ { ++n; for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
         if (v["frames"] != v["same-as-libgcc-for"]) { print "unwinders: " $0; bad = 1 } }
       END { exit bad || n != 5 }' "$log" || { echo "unwinders: unwind_check: the rules candidate's frames differ"; return 1; }
  echo "unwinders: the rules candidate gave libunwind's frames"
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
  unwinders_smoke "$log"
  echo "benchmarks: built and smoke-run (log in $log)"
}

# ------------------------------------------------------------------ the table

stage_names=()
declare -A stage_what stage_command
stage() { # NAME WHAT COMMAND...
  stage_names+=("$1")
  stage_what[$1]=$2
  stage_command[$1]=$(printf '%q ' "${@:3}")
}

if [ -n "${ZEMBRIX_TEST_ALL_TABLE:-}" ]; then
  # A stand-in table, for the test of this script's options.
  # shellcheck source=/dev/null
  source "$ZEMBRIX_TEST_ALL_TABLE"
else
  stage deps "the packages the chosen stages need, if missing (tools/install-deps.sh)" \
    install_deps
  stage native "every unit test, helper probe, C host and ABI check of the native build" \
    ctest_workflow test native
  stage valgrind "the native build's programs under valgrind memcheck (tools/valgrind.sh)" \
    bash tools/valgrind.sh
  stage asan "the suites under AddressSanitizer + UndefinedBehaviorSanitizer" \
    ctest_workflow asan asan
  stage tsan "the suites under ThreadSanitizer" \
    ctest_workflow tsan tsan
  stage i686 "the 32-bit x86 build, under qemu-user where the kernel cannot run it" \
    ctest_workflow i686 i686
  # The first configure starts the build's Wine prefix.
  stage mingw64 "both DLLs cross-built with MinGW-w64, every test run under wine64" \
    ctest_workflow mingw64 mingw64
  stage wine-demo "the demo under Wine, compared line for line with the Linux one, bookkeeping figures aside" \
    wine_demo_matches
  stage mingw32 "the 32-bit DLLs, built and their export and import tables checked, not run" \
    ctest_workflow mingw32 mingw32
  stage dll-build-types "both DLLs of both Windows architectures in every build type: exports and imports only" \
    bash tools/check-dll-build-types.sh
  stage headers "every public header compiled alone in every C and C++ standard (tools/check-headers.sh), and the code's layout (tools/check-format.sh)" \
    bash -c 'bash tools/check-headers.sh && bash tools/check-format.sh'
  stage consumers "hosts built from outside the tree: find_package, FetchContent, pkg-config (tools/consumer-test.sh)" \
    bash tools/consumer-test.sh
  stage demo "the demo command" \
    cmake --workflow --preset demo
  # ZEMBRIX_FUZZ_SECONDS changes the time; progress goes to build/fuzz/<library>.log.
  stage fuzz "the model fuzzer, 60 s per library (tools/fuzz.sh)" \
    bash tools/fuzz.sh
  stage bench "the benchmarks, built and run once briefly" \
    bench_smoke
fi

# -------------------------------------------------------------------- options

list=0
only=()
skip=()
# Splits a comma-separated list of stage names into the named array, refusing
# names the table does not have: a typo must not quietly run nothing.
add_names() { # ARRAY-NAME OPTION LIST
  local -n into=$1
  local name names
  [ -n "$3" ] || { echo "test-all.sh: $2 needs a stage name" >&2; exit 2; }
  IFS=, read -ra names <<<"$3"
  for name in "${names[@]}"; do
    if [ -z "${stage_what[$name]+set}" ]; then
      echo "test-all.sh: $2: no stage named '$name' (stages: ${stage_names[*]})" >&2
      exit 2
    fi
    into+=("$name")
  done
}
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=1 ;;
    --only|--skip) [ $# -ge 2 ] || usage; add_names "${1#--}" "$1" "$2"; shift ;;
    --only=*) add_names only --only "${1#--only=}" ;;
    --skip=*) add_names skip --skip "${1#--skip=}" ;;
    -h|--help) usage ;;
    *) echo "test-all.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

chosen=()
for name in "${stage_names[@]}"; do
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  if [[ " ${skip[*]} " == *" $name "* ]]; then continue; fi
  chosen+=("$name")
done
if [ ${#chosen[@]} -eq 0 ]; then
  echo "test-all.sh: no stage left to run" >&2
  exit 2
fi

if [ $list = 1 ]; then
  for name in "${chosen[@]}"; do
    printf '%-16s %s\n' "$name" "${stage_what[$name]}"
  done
  exit 0
fi

# With every stage chosen (or deps alone) deps installs everything.
deps_for=""
if [ ${#chosen[@]} -lt ${#stage_names[@]} ]; then
  for name in "${chosen[@]}"; do
    [ "$name" = deps ] || deps_for+=${deps_for:+,}$name
  done
fi

# ------------------------------------------------------------------------ run

stages_passed=0
stages_failed=0
failed_stages=()
for name in "${chosen[@]}"; do
  start=$SECONDS
  echo "==== stage $name: ${stage_command[$name]% }"
  (set -e; eval "${stage_command[$name]}")
  rc=$?
  if [ $rc -eq 0 ]; then
    stages_passed=$((stages_passed + 1))
    echo "==== stage $name: passed ($((SECONDS - start)) s)"
  else
    stages_failed=$((stages_failed + 1))
    failed_stages+=("$name")
    echo "==== stage $name: FAILED (exit $rc, $((SECONDS - start)) s)"
  fi
done

echo "==== stages: $stages_passed passed, $stages_failed failed${failed_stages[*]:+ (${failed_stages[*]})}"
[ $stages_failed -eq 0 ]

#!/usr/bin/env bash
# The candidates for the hooks' call stacks (bench/unwinders.h) side by side:
# what each gives, and what each costs, in one invocation.
#
#   tools/bench-unwinders.sh [--reps N] [--rounds N] [--pin CPU] [--no-windows]
#
#   1. bench/unwind_check.c: each candidate's frames inside libxml2, in a
#      signal handler and through a module replaced at the same address
#      (the frames go to $out/check.txt; the verdicts are printed); then
#      again with modules whose callback returns to the same address
#      ($out/check-same-return.txt), and so once more with the rules
#      candidate kept across dlclose (UNWINDERS_RULES_KEEP);
#   2. bench/unwind_bench.c: one capture at depth 20, 30 and 60, every
#      candidate in every round, N rounds (default 15);
#   3. bench/xml_unwind_client.c: the libxml2 parse under every mode (the
#      C library, LeakSanitizer, the direct located call, today's hooks,
#      the hooks with each candidate's 16-frame capture, with hashing and
#      lookup, and the fixed stack; the hooks as built at depth 16,
#      hooks-d16, and with capture_rules for their unwinder, hooks-rules),
#      the modes in turn, N times (default 5), medians and
#      ratios to the C library;
#   4. Windows: bench/unwind_windows.c built with MinGW and run under Wine
#      (left out with --no-windows, or without x86_64-w64-mingw32-gcc/wine).
# Every run is pinned to one CPU (default 8) with taskset. Figures and the
# choice: docs/performance.md, "Choosing the unwinder".
set -euo pipefail
cd "$(dirname "$0")/.."

reps=5
rounds=20
pin=8
windows=1
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --pin) pin=$2; shift ;;
    --no-windows) windows=0 ;;
    *) sed -n '5s/^# //p' "$0" >&2; exit 2 ;;
  esac
  shift
done
case "$reps$rounds$pin" in *[!0-9]*) echo "bench-unwinders.sh: --reps, --rounds and --pin take numbers" >&2; exit 2 ;; esac

build=${ZEMBRIX_BENCH_BUILD:-build/bench}
[ -e /usr/include/x86_64-linux-gnu/libunwind.h ] || [ -e /usr/include/libunwind.h ] || bash tools/install-deps.sh --for bench
[ -f "$build/CMakeCache.txt" ] || cmake --preset bench >/dev/null
cmake --build "$build" --target zembrix_unwind_bench zembrix_xml_unwind_client zembrix_unwind_check >/dev/null
bin=$build/bench
out=$build/unwinders
mkdir -p "$out"
run() { taskset -c "$pin" "$@"; }

echo "== 1. frames (all of them: $out/check.txt)"
run "$bin/zembrix_unwind_check" "$bin/zembrix_unwind_plugin_1.so" "$bin/zembrix_unwind_plugin_40.so" >"$out/check.txt"
grep -E '^(verdict|rules)' "$out/check.txt"
echo "-- the modules' callback returning to the same address (plugins 2 and 40):"
run "$bin/zembrix_unwind_check" "$bin/zembrix_unwind_plugin_2.so" "$bin/zembrix_unwind_plugin_40.so" >"$out/check-same-return.txt"
grep -E '^(verdict|rules) .*module' "$out/check-same-return.txt"
echo "-- the same, the rules kept across dlclose:"
UNWINDERS_RULES_KEEP=1 run "$bin/zembrix_unwind_check" "$bin/zembrix_unwind_plugin_2.so" "$bin/zembrix_unwind_plugin_40.so" |
  grep -E '^(verdict rules|rules) .*module'

echo
echo "== 2. one capture, CPU $pin"
run "$bin/zembrix_unwind_bench" 15
echo "libunwind with its own caching defaults (no unw_set_caching_policy):"
UNWINDERS_LIBUNWIND_DEFAULTS=1 run "$bin/zembrix_unwind_bench" 15 | grep '^libunwind'

echo
echo "== 3. the libxml2 parse, CPU $pin"
# LeakSanitizer's build of the same client, as tools/bench-compare.sh builds its own.
lsan=""
if command -v clang >/dev/null && compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.lsan-x86_64.a" >/dev/null; then
  # shellcheck disable=SC2046
  clang -O3 -DNDEBUG -g -fno-omit-frame-pointer -DXML_UNWIND_LIBC_ONLY -fsanitize=leak bench/xml_unwind_client.c \
    $(pkg-config --cflags --libs libxml-2.0) -o "$out/xml_unwind_lsan"
  lsan=$out/xml_unwind_lsan
else
  echo "(no LeakSanitizer: clang and its sanitizer runtimes are missing)"
fi
# Not a cost: every candidate at every allocation, against libgcc's frames.
run "$bin/zembrix_xml_unwind_client" compare 1 | awk '/^stacks=/ {
  for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%s stacks (every allocation of two parses): mean frames, stacks equal to libgcc'"'"'s, and to libunwind'"'"'s\n", v["stacks"]
  n = split("libc libgcc libunwind fp rules", names, " ")
  for (i = 1; i <= n; ++i) printf "  %-10s %6s %7s %7s\n", names[i], v[names[i] "_frames"], v[names[i] "_as_libgcc"], v[names[i] "_as_libunwind"]
}
/^rules_read=/ { print "  rules candidate: " $0 " (fallbacks: walks that took the rest from libunwind, and why)" }'
modes=(libc site hooks hooks-d16 hooks-rules depth0 cap-libc cap-libgcc cap-libunwind cap-fp cap-rules full-libunwind full-fp full-rules hash-fnv hash-mx
  lookup)
[ -n "$lsan" ] && modes+=(lsan)
runs=$out/runs.txt
: >"$runs"
for ((rep = 1; rep <= reps; ++rep)); do
  for mode in "${modes[@]}"; do
    if [ "$mode" = lsan ]; then
      line=$(LSAN_OPTIONS=detect_leaks=1 run "$lsan" libc "$rounds" | sed 's/mode=libc/mode=lsan/')
    elif [ "$mode" = hooks-d16 ]; then
      line=$(ZEMBRIX_STACK_DEPTH=16 run "$bin/zembrix_xml_unwind_client" hooks "$rounds" | sed 's/mode=hooks/mode=hooks-d16/')
    else
      line=$(run "$bin/zembrix_xml_unwind_client" "$mode" "$rounds")
    fi
    sed -n 's/.*mode=\([a-z0-9-]*\).*cpu_ns_per_call=\([0-9.]*\).*/\1 \2/p' <<<"$line" >>"$runs"
  done
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
reference=$(awk '$1 == "libc" { print $2 }' "$runs" | median)
hooks=$(awk '$1 == "hooks" { print $2 }' "$runs" | median)
printf '%-15s %9s %8s %12s   (%d runs each, %d parses per run)\n' mode ns/call "to libc" "over hooks" "$reps" "$rounds"
for mode in "${modes[@]}"; do
  value=$(awk -v m="$mode" '$1 == m { print $2 }' "$runs" | median)
  printf '%-15s %9.1f %8.2f %+12.1f\n' "$mode" "$value" "$(awk -v a="$value" -v b="$reference" 'BEGIN { print a / b }')" \
    "$(awk -v a="$value" -v b="$hooks" 'BEGIN { print a - b }')"
done

if [ $windows = 1 ] && command -v x86_64-w64-mingw32-gcc >/dev/null && command -v wine >/dev/null; then
  echo
  echo "== 4. Windows (MinGW under Wine), CPU $pin"
  exe=$out/unwind_windows.exe
  x86_64-w64-mingw32-gcc -O2 -g -Wall -Wextra bench/unwind_windows.c -o "$exe"
  # The program's own frames named by addr2line (the image is linked at 0x140000000).
  WINEDEBUG=-all run wine "$exe" 2>/dev/null | tr -d '\r' | while IFS= read -r line; do
    case $line in
      *unwind_windows.exe+0x*)
        offset=${line##*+}
        printf '%s  %s\n' "$line" "$(x86_64-w64-mingw32-addr2line -f -e "$exe" "$(printf '0x%x' $((0x140000000 + offset)))" | head -1)" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
fi

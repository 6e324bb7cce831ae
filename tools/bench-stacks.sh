#!/usr/bin/env bash
# What the hooks' call stacks cost, and where it goes: the libxml2 parse of
# bench/xml_client.c and the Lua interpreter of bench/lua_client.c, through
# zembrix/hooks.h, side by side with the C library and LeakSanitizer.
#
#   tools/bench-stacks.sh [--reps N] [--rounds N] [--scale N] [--pin CPU] [--before REF]
#
# Every mode runs once per repetition, the modes in turn (default 11
# repetitions), each run pinned to one CPU (default 9) with taskset; the
# table gives each mode's median and its ratio to the C library's median.
# libxml2: CPU ns per allocator call over ROUNDS parses (default 20), the
# first parse not timed; Lua: CPU ms of the script at SCALE (default 1),
# interning included. Modes:
#   libc         the C library's functions (xml: bench/xml_unwind_client.c libc)
#   lsan         the same, clang -fsanitize=leak (its defaults: fast unwinder,
#                30 frames); lsan-slow: fast_unwind_on_malloc=0
#   before       the hooks before stacks: REF's include/zembrix/hooks.h
#                (default: the branch integrate), as a throwaway copy
#   depth1, depth0, depth16   ZEMBRIX_STACK_DEPTH, libunwind
#   depth16-bt   depth 16, glibc's backtrace (ZEMBRIX_HOOKS_NO_LIBUNWIND)
#   skip-d16, skip-d0  xml only: through one host wrapper named to
#                zembrix_hook_skip (xml_client skip1), at depth 16 and 0
#   depth4, depth8   shorter stacks, libunwind
#   walk, hash, fixed, count, free1, lead3   throwaway copies of hooks.h
#                (bench/stack_variants.patch), all at depth 16: the walk
#                alone, then the one-frame place; the walk and the hash,
#                then the one-frame place; the whole stack path with the
#                walk replaced by a fixed array (the first walk's words,
#                the caller put in); the whole path with counters, which
#                print the calls, the new stacks interned and their CPU
#                time, the stack table's size and the hooks' own frames
#                at the top of each walk; a release placed at its one
#                frame, no walk; a walk of 3 frames above the depth, not 8
# Also prints how deep LeakSanitizer's stacks through libxml2 are
# (bench/lsan_depth.c), with each unwinder.
set -euo pipefail
cd "$(dirname "$0")/.."

reps=11
rounds=20
scale=1
pin=9
before=integrate
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --scale) scale=$2; shift ;;
    --pin) pin=$2; shift ;;
    --before) before=$2; shift ;;
    *) sed -n '6s/^# //p' "$0" >&2; exit 2 ;;
  esac
  shift
done
case "$reps$rounds$scale$pin" in *[!0-9]*) echo "bench-stacks.sh: --reps, --rounds, --scale and --pin take numbers" >&2; exit 2 ;; esac

build=${ZEMBRIX_BENCH_BUILD:-build/bench}
[ -f "$build/CMakeCache.txt" ] || cmake --preset bench >/dev/null
cmake --build "$build" --target ZembrixSite zembrix_xml_unwind_client zembrix_lua_libc >/dev/null
bin=$build/bench
out=$build/stacks
mkdir -p "$out/variant/zembrix" "$out/before/zembrix"

# The throwaway copies: never in include/.
patch -s -o "$out/variant/zembrix/hooks.h" include/zembrix/hooks.h bench/stack_variants.patch
git show "$before:include/zembrix/hooks.h" >"$out/before/zembrix/hooks.h"

site=$(cd "$build" && pwd)/libZembrixSite.so
xml_flags=$(pkg-config --cflags --libs libxml-2.0)
lua_flags="-I/usr/include/lua5.4 -llua5.4"
# As the bench preset builds zembrix_xml_client: -O3, exported symbols (the
# skipped wrappers are found by name).
client() { # NAME SOURCE FLAGS...
  local name=$1 source=$2
  shift 2
  # shellcheck disable=SC2086
  cc -O3 -DNDEBUG -std=gnu99 -Wall -Wextra -DZEMBRIX_LOCATED "$@" -Iinclude "$source" -rdynamic \
    -Wl,-rpath,"$(dirname "$site")" "$site" $xml_flags $lua_flags -ldl -o "$out/$name"
}
client xml "bench/xml_client.c"
client xml_bt "bench/xml_client.c" -DZEMBRIX_HOOKS_NO_LIBUNWIND
client xml_before "bench/xml_client.c" -I"$out/before"
client lua "bench/lua_client.c" -DCLIENT_HOOKS
client lua_bt "bench/lua_client.c" -DCLIENT_HOOKS -DZEMBRIX_HOOKS_NO_LIBUNWIND
client lua_before "bench/lua_client.c" -DCLIENT_HOOKS -I"$out/before"
for v in walk hash fixed count free1 lead3; do
  case $v in
    walk) define=ZB_WALK_ONLY ;;
    hash) define=ZB_HASH_ONLY ;;
    free1) define=ZB_FREE_ONE ;;
    lead3) define=ZB_LEADING=3 ;;
    *) define=ZB_$(tr '[:lower:]' '[:upper:]' <<<"$v") ;;
  esac
  client "xml_$v" "bench/xml_client.c" -I"$out/variant" -D"$define"
  client "lua_$v" "bench/lua_client.c" -DCLIENT_HOOKS -I"$out/variant" -D"$define"
done
# LeakSanitizer's builds, as tools/bench-compare.sh and bench-unwinders.sh make theirs.
# shellcheck disable=SC2086
clang -O3 -DNDEBUG -g -fno-omit-frame-pointer -DXML_UNWIND_LIBC_ONLY -fsanitize=leak bench/xml_unwind_client.c \
  $xml_flags -o "$out/xml_lsan"
# shellcheck disable=SC2086
clang -O3 -DNDEBUG -g -fno-omit-frame-pointer -DCLIENT_LIBC -fsanitize=leak bench/lua_client.c $lua_flags \
  -o "$out/lua_lsan"
# shellcheck disable=SC2086
clang -O3 -g -fno-omit-frame-pointer -fsanitize=leak bench/lsan_depth.c $xml_flags -o "$out/lsan_depth"

run() { taskset -c "$pin" "$@"; }
# The command line of each mode; LeakSanitizer's leak check stays on, as its users run it.
mode_cmd() { # CLIENT MODE
  local client=$1 mode=$2 args libc lsan
  if [ "$client" = xml ]; then
    args="hooks $rounds" libc="$bin/zembrix_xml_unwind_client libc $rounds" lsan="$out/xml_lsan libc $rounds"
  else
    args=$scale libc="$bin/zembrix_lua_libc $scale" lsan="$out/lua_lsan $scale"
  fi
  case $mode in
    libc) echo "$libc" ;;
    lsan) echo "env LSAN_OPTIONS=detect_leaks=1 $lsan" ;;
    lsan-slow) echo "env LSAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 $lsan" ;;
    before) echo "$out/${client}_before $args" ;;
    depth16-bt) echo "env ZEMBRIX_STACK_DEPTH=16 $out/${client}_bt $args" ;;
    depth*) echo "env ZEMBRIX_STACK_DEPTH=${mode#depth} $out/$client $args" ;;
    skip-d*) echo "env ZEMBRIX_STACK_DEPTH=${mode#skip-d} $out/$client skip1 $rounds" ;;
    *) echo "env ZEMBRIX_STACK_DEPTH=16 $out/${client}_$mode $args" ;;
  esac
}
xml_modes=(libc lsan lsan-slow before depth1 depth0 depth4 depth8 depth16 depth16-bt skip-d16 skip-d0 walk hash fixed count
  free1 lead3)
lua_modes=(libc lsan lsan-slow before depth1 depth0 depth4 depth8 depth16 depth16-bt walk hash fixed count free1 lead3)

runs=$out/runs.txt
stats=$out/stats.txt
: >"$runs"
: >"$stats"
for ((rep = 1; rep <= reps; ++rep)); do
  for mode in "${xml_modes[@]}"; do
    # shellcheck disable=SC2046
    line=$(run $(mode_cmd xml "$mode") 2>>"$stats")
    sed -n "s/.*cpu_ns_per_call=\([0-9.]*\).*/xml $mode \1/p" <<<"$line" >>"$runs"
  done
  for mode in "${lua_modes[@]}"; do
    # shellcheck disable=SC2046
    line=$(run $(mode_cmd lua "$mode") 2>>"$stats")
    sed -n "s/.*cpu_ms=\([0-9.]*\).*/lua $mode \1/p" <<<"$line" >>"$runs"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
table() { # CLIENT UNIT MODES...
  local which=$1 unit=$2 reference value mode
  shift 2
  reference=$(awk -v c="$which" '$1 == c && $2 == "libc" { print $3 }' "$runs" | median)
  printf '%-11s %10s %8s   (%s, %d runs each, CPU %s)\n' mode "$unit" "x libc" "$which" "$reps" "$pin"
  for mode in "$@"; do
    value=$(awk -v c="$which" -v m="$mode" '$1 == c && $2 == m { print $3 }' "$runs" | median)
    printf '%-11s %10.1f %8.2f\n' "$mode" "$value" "$(awk -v a="$value" -v b="$reference" 'BEGIN { print a / b }')"
  done
}
echo "== libxml2: $rounds parses per run"
table xml ns/call "${xml_modes[@]}"
echo
echo "== Lua: scale $scale"
table lua cpu_ms "${lua_modes[@]}"

echo
echo "== the stack table at exit (the count variant, last run of each client; ZEMBRIX_HOOKS_MAX_STACKS"
echo "   bounds the stacks)"
# The count variant's line comes first among xml's, then among Lua's, in each repetition.
grep '^zb_stats' "$stats" | tail -n 2 | sed '1s/^/xml: /;2s/^/lua: /'

echo
echo "== LeakSanitizer's stacks through libxml2 (bench/lsan_depth.c): frames per report, the malloc interceptor included"
for fast in 1 0; do
  LSAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=$fast run "$out/lsan_depth" 2>"$out/lsan_depth_$fast.txt" || true
  awk -v f="$fast" '/^(Direct|Indirect) leak/ { if (n) { c++; t += n; if (n > m) m = n }; n = 0 }
    /^ *#[0-9]+ / { n++ }
    END { if (n) { c++; t += n; if (n > m) m = n }
          printf "fast_unwind_on_malloc=%s: %d reports, %.2f frames on average, at most %d\n", f, c, c ? t / c : 0, m }' \
    "$out/lsan_depth_$fast.txt"
done

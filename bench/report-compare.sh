#!/usr/bin/env bash
# zembrix/report.h before and after: bench/report_bench.c built against the
# report.h on a base revision (default main) and against this tree's, run
# alternately on one CPU, medians of REPS runs and their ratios.
#
#   bench/report-compare.sh [--base REV] [--reps N] [--lines N] [--cpu N]
#
# Needs a native build of ZembrixSite (cmake --preset native; the target
# ZembrixSite) for the symbols report.h's check refers to.
set -euo pipefail
cd "$(dirname "$0")/.."
BASE=main
REPS=5
LINES=1000000
CPU=1
while [ $# -gt 0 ]; do
  case "$1" in
    --base) BASE=$2; shift ;;
    --reps) REPS=$2; shift ;;
    --lines) LINES=$2; shift ;;
    --cpu) CPU=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
LIB=$(ls build/native/libZembrixSite.so 2>/dev/null || true)
[ -n "$LIB" ] || { echo "build ZembrixSite first (cmake --build build/native --target ZembrixSite)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-report-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/before-include/zembrix"
git show "$BASE:include/zembrix/report.h" >"$work/before-include/zembrix/report.h"
for side in before after; do
  inc=(-Iinclude)
  [ $side = before ] && inc=(-I"$work/before-include" -Iinclude)
  cc -O2 -DZEMBRIX_LOCATED "${inc[@]}" bench/report_bench.c -o "$work/$side" \
    -L"$(dirname "$LIB")" -lZembrixSite -Wl,-rpath,"$PWD/$(dirname "$LIB")"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-8s %7s | %9s %9s %6s | %9s %9s %6s | %10s %10s %6s\n' mode sites "read bef" "read aft" ratio \
  "write bef" "write aft" ratio "rss bef" "rss aft" ratio
for mode in located plain; do
  for sites in 3 100000; do
    : >"$work/runs"
    for rep in $(seq "$REPS"); do
      for side in before after; do
        echo "$side $(taskset -c "$CPU" "$work/$side" $mode $sites "$LINES")" >>"$work/runs"
      done
    done
    pick() { awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$work/runs" | median; }
    rb=$(pick before 2); ra=$(pick after 2); wb=$(pick before 3); wa=$(pick after 3)
    mb=$(pick before 4); ma=$(pick after 4)
    awk -v m=$mode -v s=$sites -v rb="$rb" -v ra="$ra" -v wb="$wb" -v wa="$wa" -v mb="$mb" -v ma="$ma" 'BEGIN {
      printf "%-8s %7s | %8.3fs %8.3fs %6.2f | %8.3fs %8.3fs %6.2f | %8.1fMB %8.1fMB %6.3f\n", m, s, rb, ra, ra / rb,
             wb, wa, (wb > 0 ? wa / wb : 0), mb / 1024, ma / 1024, ma / mb }'
  done
done

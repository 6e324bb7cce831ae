#!/usr/bin/env bash
# The cost of zembrix/hooks.h's places on a libxml2 parse, against the plain
# located call in the same workload (bench/xml_client.c).
#
#   tools/bench-hooks.sh [--reps N] [--rounds N] [--pin CPU]
#
# Builds zembrix_xml_client in the bench preset, then runs its four modes
# (site, hooks, skip1, skip3) in turn, N times (default 5), each run pinned
# to one CPU (default 1) with taskset, and prints each mode's median CPU
# time per allocator call and its ratio to the median of "site".
set -euo pipefail
cd "$(dirname "$0")/.."

reps=5
rounds=20
pin=1
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --pin) pin=$2; shift ;;
    *) sed -n '5s/^# //p' "$0" >&2; exit 2 ;;
  esac
  shift
done
case "$reps$rounds$pin" in *[!0-9]*) echo "bench-hooks.sh: --reps, --rounds and --pin take numbers" >&2; exit 2 ;; esac

build=${ZEMBRIX_BENCH_BUILD:-build/bench}
[ -f "$build/CMakeCache.txt" ] || cmake --preset bench >/dev/null
cmake --build "$build" --target zembrix_xml_client >/dev/null
client=$build/bench/zembrix_xml_client

modes=(site hooks skip1 skip3)
runs=$(mktemp)
trap 'rm -f "$runs"' EXIT
for ((rep = 1; rep <= reps; ++rep)); do
  for mode in "${modes[@]}"; do
    taskset -c "$pin" "$client" "$mode" "$rounds" | sed -n 's/.*mode=\([a-z0-9]*\).*cpu_ns_per_call=\([0-9.]*\).*/\1 \2/p' >>"$runs"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
reference=$(awk '$1 == "site" { print $2 }' "$runs" | median)
printf '%-6s %10s %8s   (%d runs each, %d parses per run, CPU %s)\n' mode ns/call ratio "$reps" "$rounds" "$pin"
for mode in "${modes[@]}"; do
  value=$(awk -v m="$mode" '$1 == m { print $2 }' "$runs" | median)
  printf '%-6s %10.1f %8.2f\n' "$mode" "$value" "$(awk -v a="$value" -v b="$reference" 'BEGIN { print a / b }')"
done

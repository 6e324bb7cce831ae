#!/usr/bin/env bash
# Measures Zembrix against the C library and against the leak checkers people
# use instead, in one invocation, and prints ratios against the C library.
#
#   tools/bench-compare.sh [--quick] [--reps N] [--out DIR] [--docs]
#
#   --quick   fewer pairs and repetitions: checks the machinery, not the figures
#   --reps N  repetitions of every run (default 5); medians are reported
#   --out DIR where the runs, tables and plot go (default build/bench-report)
#   --docs    also copy the plot to docs/performance-churn.png
#   --report-only  measure nothing: redo the tables and the plot from DIR/runs.tsv
#   --targets only the contenders the targets name (C library, plain,
#             located, LeakSanitizer): no ASan, valgrind, heaptrack, mtrace or mimalloc
#   --only NAMES  only these configurations (comma-separated, e.g. cxx or
#             live1000,lua), and no micro-benchmarks
#   --pin CPU run the single-threaded churns on that CPU alone (taskset), so
#             every contender of a round meets the same core: on a virtual
#             machine whose cores differ in speed from moment to moment this
#             keeps the lottery of core placement out of the ratios
#
# Three parts:
#   1. the micro-benchmarks (bench/micro_bench.cpp): C library, ZembrixBare and
#      ZembrixSite in one process, repetitions interleaved at random;
#   3. a real client (bench/lua_client.c): the Lua 5.4 interpreter running an
#      allocation-heavy script with every allocation through the contender
#      (C library, LeakSanitizer, plain, located), in the same rounds as part 2;
#   2. the whole-process churn (bench/churn.c) under every contender, the
#      repetitions taken round-robin so that a noisy moment hits all of them:
#      elapsed and CPU time (user + system, all processes of the run) and
#      peak resident memory from GNU time, and the churn phase's cost per
#      pair as the program measures it (process CPU time: on a shared machine
#      it is what other work disturbs least; heaptrack's helper process is
#      outside it, so take heaptrack's per-pair figure as a lower bound).
#   4. a C++ workload (bench/cxx_churn.cpp, configuration "cxx"): a
#      std::unordered_map<std::string, std::vector<int>> churn with
#      std::allocator (contender "libc"; also the LeakSanitizer build) and
#      with zembrix::allocator over the plain and the located library, in the
#      same rounds.
# Every ratio divides by the C library's median of the same invocation and
# the same workload. The build goes to $ZEMBRIX_BENCH_BUILD (default
# build/bench, the "bench" preset).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

REPS=5
OUT=build/bench-report
QUICK=0
DOCS=0
REPORT_ONLY=0
PIN=
TARGETS=0
ONLY=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1; REPS=2 ;;
    --reps) REPS=$2; shift ;;
    --out) OUT=$2; shift ;;
    --docs) DOCS=1 ;;
    --report-only) REPORT_ONLY=1 ;;
    --pin) PIN=$2; shift ;;
    --targets) TARGETS=1 ;;
    --only) ONLY=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
BUILD=${ZEMBRIX_BENCH_BUILD:-build/bench}
mkdir -p "$OUT/bin" "$OUT/tmp"
OUT=$(cd "$OUT" && pwd)
RUNS=$OUT/runs.tsv

if [ $REPORT_ONLY = 0 ]; then
# ------------------------------------------------------------------- tools
need=()
[ -x /usr/bin/time ] || need+=(time)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v heaptrack >/dev/null || need+=(heaptrack)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.lsan-x86_64.a" >/dev/null || need+=(libclang-rt-14-dev)
[ -e /usr/include/mimalloc.h ] || need+=(libmimalloc-dev)
bash tools/install-deps.sh "${need[@]}"

# ------------------------------------------------------------------- build
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2
BIN=$ROOT/$BUILD/bench
LIBDIR=$ROOT/$BUILD
# The sanitizers' builds: clang at the optimisation of the Release preset.
CFLAGS_SAN=(-O3 -DNDEBUG -g -fno-omit-frame-pointer -pthread -DCHURN_LIBC)
clang "${CFLAGS_SAN[@]}" -fsanitize=leak bench/churn.c -o "$OUT/bin/churn_lsan"
clang "${CFLAGS_SAN[@]}" -fsanitize=address bench/churn.c -o "$OUT/bin/churn_asan"
clang -O3 -DNDEBUG -g -fno-omit-frame-pointer -DCLIENT_LIBC -I/usr/include/lua5.4 -fsanitize=leak \
  bench/lua_client.c -o "$OUT/bin/lua_lsan" -llua5.4
clang++ -std=c++20 -O3 -DNDEBUG -g -fno-omit-frame-pointer -DCXX_CHURN_STD -fsanitize=leak \
  bench/cxx_churn.cpp -o "$OUT/bin/cxx_lsan"
# The showcase: both libraries with their primitives routed onto mimalloc.
MI=0
if [ -e /usr/include/mimalloc.h ] && [ $TARGETS = 0 ]; then
  MI=1
  for lib in Bare Site; do
    def=CHURN_$(echo $lib | tr a-z A-Z)
    cc -O3 -DNDEBUG -pthread -D$def -DCHURN_MIMALLOC $([ $lib = Site ] && echo -DZEMBRIX_LOCATED) \
      -Iinclude bench/churn.c -o "$OUT/bin/churn_mimalloc_$(echo $lib | tr A-Z a-z)" \
      -L"$LIBDIR" -lZembrix$lib -lmimalloc -Wl,-rpath,"$LIBDIR"
  done
  cc -O3 -DNDEBUG -pthread -DCHURN_LIBC -DCHURN_MIMALLOC bench/churn.c -o "$OUT/bin/churn_mimalloc" -lmimalloc
fi

# ------------------------------------------------------- 1. micro-benchmarks
echo
echo "== micro-benchmarks ($REPS repetitions, interleaved; medians)"
MIN_TIME=0.5
[ $QUICK = 1 ] && MIN_TIME=0.05
[ -z "$ONLY" ] && "$BIN/zembrix_micro_bench" --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=$MIN_TIME --benchmark_report_aggregates_only=true --benchmark_color=false \
  --benchmark_out="$OUT/micro.json" --benchmark_out_format=json | tee "$OUT/micro.txt"

# ------------------------------------------------------ 2. whole-process churn
[ -z "$ONLY" ] || echo "(skipped: --only)"
# contender -> command prefix (the binary is appended)
contender_cmd() {
  case "$1" in
    libc) echo "$BIN/zembrix_churn_libc" ;;
    bare) echo "$BIN/zembrix_churn_bare" ;;
    site) echo "$BIN/zembrix_churn_site" ;;
    lsan) echo "env LSAN_OPTIONS=detect_leaks=1 $OUT/bin/churn_lsan" ;;
    asan) echo "env ASAN_OPTIONS=detect_leaks=1 $OUT/bin/churn_asan" ;;
    valgrind) echo "valgrind --tool=memcheck --leak-check=full --quiet $BIN/zembrix_churn_libc" ;;
    heaptrack) echo "heaptrack -o $OUT/tmp/heaptrack $BIN/zembrix_churn_libc" ;;
    # Since glibc 2.34 the tracing lives in libc_malloc_debug, which must be preloaded.
    mtrace) echo "env LD_PRELOAD=$MALLOC_DEBUG MALLOC_TRACE=$OUT/tmp/mtrace.log $BIN/zembrix_churn_mtrace" ;;
    mimalloc) echo "$OUT/bin/churn_mimalloc" ;;
    bare+mimalloc) echo "$OUT/bin/churn_mimalloc_bare" ;;
    site+mimalloc) echo "$OUT/bin/churn_mimalloc_site" ;;
  esac
}
# The real client: contender -> command (the scale is appended).
client_cmd() {
  case "$1" in
    libc) echo "$BIN/zembrix_lua_libc" ;;
    bare) echo "$BIN/zembrix_lua_bare" ;;
    site) echo "$BIN/zembrix_lua_site" ;;
    lsan) echo "env LSAN_OPTIONS=detect_leaks=1 $OUT/bin/lua_lsan" ;;
  esac
}
# The C++ workload: contender -> command (live entries and steps are appended).
cxx_cmd() {
  case "$1" in
    libc) echo "$BIN/zembrix_cxx_churn_std" ;;
    bare) echo "$BIN/zembrix_cxx_churn_bare" ;;
    site) echo "$BIN/zembrix_cxx_churn_site" ;;
    lsan) echo "env LSAN_OPTIONS=detect_leaks=1 $OUT/bin/cxx_lsan" ;;
  esac
}

MALLOC_DEBUG=$(ls /usr/lib/*-linux-gnu/libc_malloc_debug.so.0 | head -1)
PAIRS=2000000
SMALL_PAIRS=200000
[ $QUICK = 1 ] && PAIRS=200000 && SMALL_PAIRS=20000
MAIN=(libc bare site lsan asan heaptrack mtrace)
THREADED="libc bare site lsan asan heaptrack mtrace"
[ $TARGETS = 1 ] && MAIN=(libc bare site lsan) && THREADED="libc bare site lsan"
[ $MI = 1 ] && MAIN+=(mimalloc bare+mimalloc site+mimalloc)
LUA_SCALE=4
[ $QUICK = 1 ] && LUA_SCALE=1
# config name | live | pairs | threads | contenders
CONFIGS=()
for live in 1000 10000 100000 1000000; do
  CONFIGS+=("live$live|$live|$PAIRS|1|${MAIN[*]}")
done
if [ $TARGETS = 0 ]; then
  for live in 1000 100000; do
    CONFIGS+=("valgrind$live|$live|$SMALL_PAIRS|1|libc bare site valgrind")
  done
fi
CONFIGS+=("threads2|100000|$PAIRS|2|$THREADED")
# The real client: "live" carries the script's scale; ns/pair is CPU ns per
# allocator call.
CONFIGS+=("lua|$LUA_SCALE|0|1|libc bare site lsan")
# The C++ workload: "live" is the map's entries, "pairs" its steps; ns/pair
# is CPU ns per step (about ten allocations and as many releases).
CXX_STEPS=1000000
[ $QUICK = 1 ] && CXX_STEPS=100000
CONFIGS+=("cxx|10000|$CXX_STEPS|1|libc bare site lsan")
if [ -n "$ONLY" ]; then
  kept=()
  for cfg in "${CONFIGS[@]}"; do
    case ",$ONLY," in *",${cfg%%|*},"*) kept+=("$cfg") ;; esac
  done
  CONFIGS=("${kept[@]}")
fi

printf 'config\tcontender\tlive\tthreads\trep\telapsed_s\tmaxrss_kb\tns_per_pair\tpairs_per_sec\tcpu_s\n' >"$RUNS"
echo
echo "== whole-process churn: $REPS rounds, every contender once per round"
for rep in $(seq 1 "$REPS"); do
  for cfg in "${CONFIGS[@]}"; do
    IFS='|' read -r name live pairs threads who <<<"$cfg"
    for c in $who; do
      rm -rf "$OUT/tmp"/*
      pin=()
      [ -n "$PIN" ] && [ "$threads" = 1 ] && pin=(taskset -c "$PIN")
      if [ "$name" = lua ]; then
        cmd=($(client_cmd "$c") "$live")
      elif [ "$name" = cxx ]; then
        cmd=($(cxx_cmd "$c") "$live" "$pairs")
      else
        cmd=($(contender_cmd "$c") "$live" "$pairs" "$threads")
      fi
      /usr/bin/time -f '%e %M %U %S' -o "$OUT/tmp.time" "${pin[@]}" "${cmd[@]}" \
        >"$OUT/tmp.out" 2>"$OUT/tmp.err" || { echo "run failed: $c $cfg" >&2; cat "$OUT/tmp.err" >&2; exit 1; }
      read -r elapsed rss user sys <"$OUT/tmp.time"
      if [ "$name" = lua ]; then
        ns=$(grep -o 'cpu_ns_per_call=[0-9.]*' "$OUT/tmp.out" | cut -d= -f2)
        pps=0
      elif [ "$name" = cxx ]; then
        ns=$(grep -o 'cpu_ns_per_step=[0-9.]*' "$OUT/tmp.out" | cut -d= -f2)
        pps=0
      else
        ns=$(grep -o 'cpu_ns_per_pair=[0-9.]*' "$OUT/tmp.out" | cut -d= -f2)
        pps=$(grep -o 'pairs_per_sec=[0-9]*' "$OUT/tmp.out" | cut -d= -f2)
      fi
      cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$c" "$live" "$threads" "$rep" "$elapsed" "$rss" "$ns" "$pps" "$cpu" >>"$RUNS"
    done
  done
  echo "round $rep of $REPS done"
done
rm -rf "$OUT/tmp" "$OUT/tmp.time" "$OUT/tmp.out" "$OUT/tmp.err"
else
  REPS=$(awk -F'\t' 'NR > 1 && $5 > n { n = $5 } END { print n }' "$RUNS")
fi

# ---------------------------------------------------------------- analysis
# Medians per (config, contender), then ratios against the C library of the
# same config; the thread table sets two threads against one.
awk -F'\t' -v out="$OUT" '
function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
NR == 1 { next }
{
  k = $1 SUBSEP $2
  if (!(k in seen)) { seen[k] = 1; order[++nk] = k }
  if (!($1 in cseen)) { cseen[$1] = 1; corder[++nc] = $1 }
  live[$1] = $3; thr[$1] = $4
  el[k] = el[k] " " $6; rss[k] = rss[k] " " $7; ns[k] = ns[k] " " $8; pps[k] = pps[k] " " $9; cpu[k] = cpu[k] " " $10
}
END {
  for (i = 1; i <= nk; i++) { k = order[i]; E[k] = median(el[k]); C[k] = median(cpu[k]); R[k] = median(rss[k]); N[k] = median(ns[k]); P[k] = median(pps[k]) }
  md = out "/tables.md"
  printf "" > md
  for (ci = 1; ci <= nc; ci++) {
    c = corder[ci]; base = c SUBSEP "libc"
    head = c == "lua" ? sprintf("Lua client, scale %d; ns/pair is CPU ns per allocator call", live[c]) : sprintf("%d live blocks, %d thread(s)", live[c], thr[c])
    if (c == "cxx") head = sprintf("C++ map churn, %d entries; libc is std::allocator, ns/pair is CPU ns per step", live[c])
    printf "\n%s (%s)\n%-14s %9s %7s %9s %7s %9s %7s %9s %7s %9s\n", c, head, "contender", "elapsed s", "x libc", "cpu s", "x libc", "peak MB", "x libc", "ns/pair", "x libc", "+ns/pair"
    printf "\n**%s** (%s)\n\n| contender | elapsed s | x libc | CPU s | x libc | peak MB | x libc | ns/pair | x libc | added ns/pair |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n", c, head >> md
    for (i = 1; i <= nk; i++) {
      k = order[i]; split(k, kk, SUBSEP); if (kk[1] != c) continue
      printf "%-14s %9.2f %7s %9.2f %7s %9.1f %7s %9.1f %7s %9.1f\n", kk[2], E[k], ratio(E[k], E[base]), C[k], ratio(C[k], C[base]), R[k] / 1024, ratio(R[k], R[base]), N[k], ratio(N[k], N[base]), N[k] - N[base]
      printf "| %s | %.2f | %s | %.2f | %s | %.1f | %s | %.1f | %s | %.1f |\n", kk[2], E[k], ratio(E[k], E[base]), C[k], ratio(C[k], C[base]), R[k] / 1024, ratio(R[k], R[base]), N[k], ratio(N[k], N[base]), N[k] - N[base] >> md
    }
  }
  # Two threads against one, for the contenders measured both ways.
  printf "\nthroughput on 2 threads / 1 thread (100000 live blocks)\n"
  printf "\n**threads**: total throughput on 2 threads / 1 thread, 100000 live blocks\n\n| contender | 1 thread pairs/s | 2 threads pairs/s | ratio |\n|---|---:|---:|---:|\n" >> md
  for (i = 1; i <= nk; i++) {
    k = order[i]; split(k, kk, SUBSEP); if (kk[1] != "threads2") continue
    one = "live100000" SUBSEP kk[2]; if (!(one in P)) continue
    printf "%-14s %12.0f %12.0f %6s\n", kk[2], P[one], P[k], ratio(P[k], P[one])
    printf "| %s | %.0f | %.0f | %s |\n", kk[2], P[one], P[k], ratio(P[k], P[one]) >> md
  }
  # Cost per pair against live blocks, one column per contender, for the
  # plot: valgrind from its own (smaller) runs, everyone else from the main ones.
  dat = out "/per_pair.dat"
  ncol = 0; nl = 0
  for (i = 1; i <= nk; i++) {
    k = order[i]; split(k, kk, SUBSEP)
    if (!(kk[1] ~ /^live/ || (kk[1] ~ /^valgrind/ && kk[2] == "valgrind"))) continue
    if (!(kk[2] in col)) { col[kk[2]] = ++ncol; cname[ncol] = kk[2] }
    L = live[kk[1]]; if (!(L in lseen)) { lseen[L] = 1; lives[++nl] = L }
    V[L, kk[2]] = N[k]
  }
  for (i = 2; i <= nl; i++) { t = lives[i]; for (j = i - 1; j >= 1 && lives[j] + 0 > t + 0; j--) lives[j + 1] = lives[j]; lives[j + 1] = t }
  printf "live" > dat; for (j = 1; j <= ncol; j++) printf "\t%s", cname[j] > dat; printf "\n" > dat
  for (i = 1; i <= nl; i++) {
    printf "%d", lives[i] > dat
    for (j = 1; j <= ncol; j++) printf "\t%s", ((lives[i], cname[j]) in V) ? V[lives[i], cname[j]] : "NaN" > dat
    printf "\n" > dat
  }
}' "$RUNS" | tee "$OUT/churn.txt"

# -------------------------------------------------------------------- plot
# Zembrix solid and thick, the C library black, the other checkers dashed.
style_of() {
  case "$1" in
    libc) echo 'lc rgb "black" lw 2 dt 1 pt 7' ;;
    bare) echo 'lc rgb "#1f77b4" lw 3 dt 1 pt 5' ;;
    site) echo 'lc rgb "#d62728" lw 3 dt 1 pt 9' ;;
    lsan) echo 'lc rgb "#2ca02c" lw 2 dt 2 pt 4' ;;
    asan) echo 'lc rgb "#ff7f0e" lw 2 dt 2 pt 6' ;;
    heaptrack) echo 'lc rgb "#9467bd" lw 2 dt 2 pt 8' ;;
    mtrace) echo 'lc rgb "#8c564b" lw 2 dt 2 pt 10' ;;
    valgrind) echo 'lc rgb "#7f7f7f" lw 2 dt 2 pt 12' ;;
    mimalloc) echo 'lc rgb "#17becf" lw 1 dt 3 pt 1' ;;
    bare+mimalloc) echo 'lc rgb "#1f77b4" lw 1 dt 3 pt 2' ;;
    site+mimalloc) echo 'lc rgb "#d62728" lw 1 dt 3 pt 3' ;;
    *) echo 'lw 1' ;;
  esac
}
plots=()
i=1
for name in $(head -1 "$OUT/per_pair.dat" | tr "\t" "\n" | tail -n +2); do
  i=$((i + 1))
  plots+=("\"$OUT/per_pair.dat\" using 1:$i with linespoints $(style_of "$name") title \"$name\"")
done
plot_cmd=$(IFS=,; echo "${plots[*]}")
[ ${#plots[@]} -gt 0 ] && gnuplot <<EOF
set terminal pngcairo size 1100,700 font "Sans,11"
set output "$OUT/per_pair.png"
set title "Whole-process churn: CPU time of one free + malloc pair, medians of $REPS runs"
set xlabel "live blocks (sizes 8-512 bytes, log-uniform)"
set ylabel "nanoseconds per pair (process CPU time)"
set logscale xy
set xtics ("1,000" 1000, "10,000" 10000, "100,000" 100000, "1,000,000" 1000000)
set grid xtics ytics mytics
set key outside right top
set datafile missing "NaN"
set datafile separator "\t"
set xrange [700:1400000]
plot $plot_cmd
EOF
echo
echo "runs: $RUNS"
echo "tables: $OUT/tables.md   micro: $OUT/micro.txt   plot: $OUT/per_pair.png"
if [ $DOCS = 1 ]; then
  cp "$OUT/per_pair.png" docs/performance-churn.png
  echo "plot copied to docs/performance-churn.png"
fi

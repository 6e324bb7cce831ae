#!/bin/sh
# The listener's failure text for 1,000,000 leaked blocks, before (zembrix/
# gtest.h as REF has it; by default where this branch left main) and after
# (the working tree's), located and plain, over 3 sites and over 100,000
# sites: runs alternate between the two, pinned to one CPU, and the medians
# are printed. Both sides build against the working tree's zembrix.h and the
# libraries in build/native; only gtest.h differs.
#
#   bench/listener-compare.sh [REF [REPEATS [BLOCKS]]]   (after building the
#                                                        libraries in build/native)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
ref=${1:-$(git -C "$here" merge-base HEAD main)}
repeats=${2:-5}
blocks=${3:-1000000}
lib=$here/build/native
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

mkdir -p "$work/before/zembrix"
git -C "$here" show "$ref:include/zembrix/gtest.h" >"$work/before/zembrix/gtest.h"
cxx=${CXX:-c++}
build() {  # name include-dir flavour
    case $3 in
    located) defs=-DZEMBRIX_LOCATED lib_name=ZembrixSite ;;
    plain) defs= lib_name=ZembrixBare ;;
    esac
    "$cxx" -std=c++17 -O2 $defs -I"$2" -I"$here/include" "$here/bench/listener_bench.cpp" \
        -L"$lib" -l$lib_name -lgtest -lpthread -Wl,-rpath,"$lib" -o "$work/$1"
}
for flavour in located plain; do
    build before_$flavour "$work/before" $flavour
    build after_$flavour "$here/include" $flavour
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for flavour in located plain; do
    for sites in 3 100000; do
        : >"$work/before.txt"
        : >"$work/after.txt"
        i=0
        while [ $i -lt "$repeats" ]; do
            for side in before after; do
                taskset -c 1 "$work/${side}_$flavour" "$blocks" "$sites" 2>>"$work/$side.txt" >/dev/null
            done
            i=$((i + 1))
        done
        for side in before after; do
            t=$(awk '{ print $2 }' "$work/$side.txt" | median)
            p=$(awk '{ print $6 }' "$work/$side.txt" | median)
            b=$(awk '{ print $4 }' "$work/$side.txt" | median)
            echo "$flavour sites=$sites $side: text ${t} s, peak RSS ${p} MB (${b} MB before the check)"
        done
    done
done

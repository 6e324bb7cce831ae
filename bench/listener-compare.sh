#!/bin/sh
# The listener's failure text for 1,000,000 leaked blocks, before (zembrix/
# gtest.h as REF has it) and after (the working tree's), located and plain,
# over 3 sites and over 100,000 sites: runs alternate between the two,
# pinned to one CPU, and the medians are printed.
#
#   bench/listener-compare.sh [REF [REPEATS [BLOCKS]]]   (from the source tree,
#                                                        after building the libraries
#                                                        in build/native)
set -eu
ref=${1:-main}
repeats=${2:-5}
blocks=${3:-1000000}
here=$(cd "$(dirname "$0")/.." && pwd)
lib=$here/build/native
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

mkdir -p "$work/before/zembrix"
# Only gtest.h is taken from REF; what it includes comes from REF as well
# when REF has it, so a header that grew helpers still builds.
git -C "$here" archive "$ref" include | tar -x -C "$work/before" --strip-components=1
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

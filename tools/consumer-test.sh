#!/usr/bin/env bash
# Builds a tiny C host and a tiny C++ host (tests/consumer) from outside the
# source tree, against each library, three ways:
#   find_package  against a copy installed into a temporary prefix
#   FetchContent  from this source tree (also: the consumer's ctest lists
#                 none of Zembrix's tests, its install carries the two
#                 libraries and no Zembrix program, and its library linking
#                 Zembrix::Site exports itself)
#   pkg-config    with a plain compiler command (and the same without
#                 pkg-config, as the C guide gives it)
# and checks that a configure without GoogleTest leaves the tests out with a
# notice rather than failing.
# Every host is run and its report checked.
#
#   ZEMBRIX_CONSUMER_KEEP=1  keep the temporary directory (its path is printed)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-consumer.XXXXXX")
if [ "${ZEMBRIX_CONSUMER_KEEP:-0}" = 1 ]; then echo "consumer builds in $work"; else trap 'rm -rf "$work"' EXIT; fi
log=$work/log
consumer=$src/tests/consumer
passed=0
failed=0

# Quiet on success; the log's tail on failure.
quiet() {
  if ! "$@" >>"$log" 2>&1; then
    echo "FAILED: $*" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# check WHAT EXPECTED-LOCATED(0|1) SOURCE SIZE PROGRAM: runs a host and checks
# its report.
line_of() { grep -n 'consumer: leaked here' "$1" | cut -d: -f1; }
check() {
  local what=$1 located=$2 source=$3 size=$4 program=$5 out rc=0 ok=1
  out=$("$program" 2>&1) || rc=$?
  [ $rc -eq 0 ] || ok=0
  grep -q 'ZembrixCheckAndFree() released 1$' <<<"$out" || ok=0
  local place="File: [^ ]*$(basename "$source"), line $(line_of "$source"), size $size\$"
  if [ "$located" = 1 ]; then
    grep -q "$place" <<<"$out" || ok=0
  else
    ! grep -q 'File: ' <<<"$out" || ok=0
  fi
  tally "$what" $ok $rc "$out"
}
# tally WHAT OK(0|1) EXIT-STATUS OUTPUT: counts a host's check, showing the
# output of a failed one.
tally() {
  if [ "$2" = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1 (exit $3):" >&2
    sed 's/^/    /' <<<"$4" >&2
  fi
}
# check_helpers WHAT EXPECTED-LOCATED(0|1) PROGRAM: the helper host's sweep,
# its JSON record and its exit status from the at-exit check.
check_helpers() {
  local what=$1 located=$2 program=$3 out err rc=0 ok=1
  out=$("$program" 2>"$work/helpers.err") || rc=$?
  err=$(cat "$work/helpers.err")
  [ $rc -eq 5 ] || ok=0
  grep -q '^consumer sweep: 1 leaking run$' <<<"$out" || ok=0
  grep -q '^Zembrix: 1 release was refused during the run; exit status 5$' <<<"$err" || ok=0
  if [ "$located" = 1 ]; then
    grep -q "\"file\": \"[^\"]*helpers.c\", \"line\": $(line_of "$consumer/helpers.c"), \"size\": 9, \"blocks\": 1" <<<"$out" || ok=0
  else
    grep -q '"file": null, "line": null, "size": null, "blocks": 1' <<<"$out" || ok=0
  fi
  tally "$what" $ok $rc "$out$err"
}
check_all() { # DIR-OF-PROGRAMS LABEL
  check "$2 C host, Bare" 0 "$consumer/host.c" 19 "$1/c_host_bare"
  check "$2 C host, Site" 1 "$consumer/host.c" 19 "$1/c_host_site"
  check "$2 C++ host, Bare" 0 "$consumer/host.cpp" 21 "$1/cpp_host_bare"
  check "$2 C++ host, Site" 1 "$consumer/host.cpp" 21 "$1/cpp_host_site"
  check_helpers "$2 helpers, Bare" 0 "$1/helpers_bare"
  check_helpers "$2 helpers, Site" 1 "$1/helpers_site"
  # The C++ host of zembrix/new.h (the pkg-config build compiles it as C++11).
  check "$2 C++ new.h host, Bare" 0 "$consumer/new_host.cpp" 16 "$1/cpp_new_host_bare"
  check "$2 C++ new.h host, Site" 1 "$consumer/new_host.cpp" 16 "$1/cpp_new_host_site"
}
fail() { echo "FAILED: $*" >&2; failed=$((failed + 1)); }

# ----------------------------------------------- an installed copy, found
prefix=$work/prefix
quiet cmake -S "$src" -B "$work/zembrix" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEMBRIX_BUILD_TESTS=OFF -DZEMBRIX_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
quiet cmake --build "$work/zembrix" -j2
quiet cmake --install "$work/zembrix"
quiet cmake -S "$consumer" -B "$work/find_package" -G Ninja -DCONSUMER_WAY=find_package \
  -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/find_package" -j2
check_all "$work/find_package" "find_package:"
# Where GoogleTest is missing, the top-level configure (tests on by default)
# still succeeds: it leaves the tests out and says so in one line.
if cmake -S "$src" -B "$work/no-gtest" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/no-gtest.log" 2>&1; then
  cat "$work/no-gtest.log" >>"$log"
  notices=$(grep -c '^Zembrix: GoogleTest not found, so the tests are not built' "$work/no-gtest.log" || true)
  tests=$(cd "$work/no-gtest" && ctest -N | sed -n 's/^Total Tests: //p')
  if [ "$notices" = 1 ] && [ "$tests" = 0 ]; then
    passed=$((passed + 1))
  else
    fail "configured without GoogleTest: $notices notice lines, $tests tests"
  fi
else
  fail "the configure without GoogleTest failed"
  tail -n 20 "$work/no-gtest.log" >&2
fi
# One Zembrix library per program: the exported targets say so.
both_libraries() { # WHAT BUILD-DIR CMAKE-ARGS...
  local what=$1 dir=$2
  shift 2
  if cmake -S "$consumer" -B "$dir" -G Ninja -DCONSUMER_LINKS_BOTH=ON "$@" >"$dir.log" 2>&1; then
    fail "$what: a program linking both libraries configured"
  elif grep -q 'ZEMBRIX_ONE_LIBRARY_PER_PROGRAM property of "Zembrix' "$dir.log"; then
    passed=$((passed + 1))
  else
    fail "$what: linking both libraries failed for another reason"
    tail -n 20 "$dir.log" >&2
  fi
}
both_libraries find_package "$work/both-found" -DCONSUMER_WAY=find_package -DCMAKE_PREFIX_PATH="$prefix"
# Same major version only.
if cmake -S "$consumer" -B "$work/wants2" -G Ninja -DCONSUMER_WAY=find_package \
    -DCONSUMER_WANTS_VERSION=2.0 -DCMAKE_PREFIX_PATH="$prefix" >>"$log" 2>&1; then
  fail "find_package(Zembrix 2.0) accepted version 1"
else
  passed=$((passed + 1))
fi

# ------------------------------------------------------------- FetchContent
quiet cmake -S "$consumer" -B "$work/fetch" -G Ninja -DCONSUMER_WAY=FetchContent \
  -DFETCHCONTENT_SOURCE_DIR_ZEMBRIX="$src" -DCMAKE_INSTALL_PREFIX="$work/fetch-prefix"
quiet cmake --build "$work/fetch" -j2
check_all "$work/fetch" "FetchContent:"
tests=$(cd "$work/fetch" && ctest -N | sed -n 's/^Total Tests: //p')
if [ "$tests" = 1 ]; then passed=$((passed + 1)); else fail "the consumer's ctest lists $tests tests, not its 1"; fi
quiet cmake --install "$work/fetch"
installed=$(cd "$work/fetch-prefix" && find . -type f -o -type l | sort)
echo "$installed" >>"$log"
for want in lib/libZembrixBare.so.1 lib/libZembrixSite.so.1 lib/cmake/Consumer/ConsumerTargets.cmake; do
  if grep -qx "./$want" <<<"$installed"; then passed=$((passed + 1)); else fail "consumer install lacks $want"; fi
done
if grep -q 'zembrix_' <<<"$installed"; then fail "consumer install carries Zembrix programs"; else passed=$((passed + 1)); fi
check "FetchContent: installed C host, Site" 1 "$consumer/host.c" 19 "$work/fetch-prefix/bin/c_host_site"
both_libraries FetchContent "$work/both-fetched" -DCONSUMER_WAY=FetchContent -DFETCHCONTENT_SOURCE_DIR_ZEMBRIX="$src"

# ---------------------------------------------- pkg-config and a compiler
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
mkdir -p "$work/pkg-config"
for flavour in bare site; do
  libdir=$(pkg-config --variable=libdir "zembrix-$flavour")
  # shellcheck disable=SC2046 # word splitting of pkg-config's flags is wanted
  quiet cc -std=c99 -Wall -Wextra -Werror "$consumer/host.c" -o "$work/pkg-config/c_host_$flavour" \
    $(pkg-config --cflags --libs "zembrix-$flavour") -Wl,-rpath,"$libdir"
  # shellcheck disable=SC2046
  quiet c++ -std=c++17 -Wall -Wextra -Werror "$consumer/host.cpp" -o "$work/pkg-config/cpp_host_$flavour" \
    $(pkg-config --cflags --libs "zembrix-$flavour") -Wl,-rpath,"$libdir"
  # shellcheck disable=SC2046
  quiet cc -std=c99 -Wall -Wextra -Werror "$consumer/helpers.c" -o "$work/pkg-config/helpers_$flavour" \
    $(pkg-config --cflags --libs "zembrix-$flavour") -Wl,-rpath,"$libdir"
  # shellcheck disable=SC2046
  quiet c++ -std=c++11 -Wall -Wextra -Werror "$consumer/new_host.cpp" -o "$work/pkg-config/cpp_new_host_$flavour" \
    $(pkg-config --cflags --libs "zembrix-$flavour") -Wl,-rpath,"$libdir"
done
check_all "$work/pkg-config" "pkg-config:"
# The C guide's plain compiler line, no pkg-config: the define sits beside
# the library it belongs to, after the source.
mkdir -p "$work/plain"
quiet cc -I"$prefix/include" "$consumer/host.c" -o "$work/plain/c_host_site" -L"$prefix/lib" \
  -DZEMBRIX_LOCATED -lZembrixSite -Wl,-rpath,"$prefix/lib"
quiet c++ -I"$prefix/include" "$consumer/host.cpp" -o "$work/plain/cpp_host_bare" -L"$prefix/lib" \
  -lZembrixBare -Wl,-rpath,"$prefix/lib"
check "plain compiler: C host, Site" 1 "$consumer/host.c" 19 "$work/plain/c_host_site"
check "plain compiler: C++ host, Bare" 0 "$consumer/host.cpp" 21 "$work/plain/cpp_host_bare"

echo "consumer builds (find_package, FetchContent, pkg-config, plain compiler): $passed checks passed, $failed failed"
[ $failed -eq 0 ]

#!/usr/bin/env bash
# Runs the libxml2 case study (docs/case-study-libxml2.md): builds
# examples/libxml2_case_study.c in the native preset, runs the fault sweep
# over a libxml2 parse and XPath query, and prints the libxml2 package's
# version, the sweep's full output to build/native/libxml2-case-study.txt,
# and a summary: each leaking run's failed allocation and the places of the
# blocks it left, and every release Zembrix refused.
#
#   tools/case-study-libxml2.sh
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/native/CMakeCache.txt ] || cmake --preset native >/dev/null
cmake --build build/native --target zembrix_libxml2_case_study >/dev/null
out=build/native/libxml2-case-study.txt
build/native/examples/zembrix_libxml2_case_study >"$out" 2>&1 || true

if command -v dpkg-query >/dev/null; then
  echo "package: $(dpkg-query -W -f='${Package} ${Version}' 'libxml2:*' 2>/dev/null || dpkg-query -W -f='${Package} ${Version}' libxml2)"
fi
grep -m1 "^libxml2 " "$out"
echo
echo "leaking runs (failed allocation -> places of the blocks left):"
awk '
  /^Zembrix: fault sweep, run / {
    run = $0
    sub(/^Zembrix: fault sweep, /, "", run)
    sub(/, line 0\): .*/, "", run)
    print "  " run
  }
  /^File: / { line = $0; sub(/^File: /, "", line); sub(/, line 0, size /, "  size ", line); print "      " line }
' "$out"
echo
echo "releases refused:"
awk '/^Wild pointer!/ { w = 1 } w && /^At: / { sub(/^At: /, ""); print "  at " $0; w = 0 }' "$out"
tail -1 "$out"
echo "(full output: $out)"

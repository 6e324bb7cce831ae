#!/usr/bin/env bash
# Runs the libxml2 case study (docs/case-study-libxml2.md): builds
# examples/libxml2_case_study.c in the native preset, runs the fault sweep
# over a libxml2 parse and XPath query, and prints the libxml2 package's
# version, the sweep's full output to build/native/libxml2-case-study.txt,
# and a summary: each leaking run's failed allocation and the places of the
# blocks it left (a stack's first frame and the program's frame that called
# libxml2), and every release Zembrix refused.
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
  /^File: / {
    line = $0; sub(/^File: /, "", line)
    size = line; sub(/.*, line 0, size /, "", size); sub(/, line 0, size [0-9]+$/, "", line)
    print "      " stacked(line) "  size " size
  }
  # A stacked place: its first frame, and the first frame in another module
  # (the program'"'"'s, the caller of libxml2), with the count of frames between.
  function stacked(text,   n, frames, i, module, other) {
    n = split(text, frames, /\] <- /)
    if (n < 2) return text
    for (i = 1; i < n; i++) frames[i] = frames[i] "]"
    module = frames[1]; sub(/[:+].*/, "", module)
    for (i = 2; i <= n; i++) { other = frames[i]; sub(/[:+].*/, "", other); if (other != module) break }
    if (i > n) return frames[1]
    return frames[1] "\n        from " frames[i] " (frame " i - 1 " of " n ")"
  }
' "$out"
echo
echo "releases refused:"
awk '/^Wild pointer!/ { w = 1 } w && /^At: / { sub(/^At: /, ""); sub(/: Line 0$/, ""); n = split($0, f, /\] <- /); print "  at " f[1] (n > 1 ? "]" : ""); if (n > 1) print "    from " f[2] (n > 2 ? "]" : "") " (frame 1 of " n ")"; w = 0 }' "$out"
tail -1 "$out"
echo "(full output: $out)"

#!/usr/bin/env bash
# Runs one of the case studies of libraries swept through zembrix/hooks.h
# (docs/case-study-openssl.md, -libuv.md, -freetype.md): builds the
# real-client program in the native preset (ZembrixSite), runs it, writes
# its whole output to build/native/NAME-case-study.txt and prints the
# package's version and a summary: how often each failed allocation made a
# run leak, with the places of the blocks left (OpenSSL), or each crashed
# run with its cause and place (libuv, FreeType).
#
#   tools/case-study-sweeps.sh openssl|libuv|freetype
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
  openssl) package=libssl3 target=zembrix_sweep_openssl_site runs=("case") ;;
  libuv) package=libuv1 target=zembrix_crashes_libuv_site runs=(loop write) ;;
  freetype) package=libfreetype6 target=zembrix_crashes_freetype_site runs=("") ;;
  *)
    echo "usage: $0 openssl|libuv|freetype" >&2
    exit 2
    ;;
esac
[ -f build/native/CMakeCache.txt ] || cmake --preset native >/dev/null
cmake --build build/native --target "$target" >/dev/null
out=build/native/$1-case-study.txt
: >"$out"
for run in "${runs[@]}"; do
  # A hung run is given three seconds, as the test gives it.
  ZEMBRIX_SWEEP_GUARD=3 ZEMBRIX_SWEEP_FROM= ZEMBRIX_SWEEP_RUNS= ZEMBRIX_SWEEP_ONLY= \
    build/native/tests/real_clients/$target $run >>"$out" 2>&1 || true
done

if command -v dpkg-query >/dev/null; then
  echo "package: $(dpkg-query -W -f='${Package} ${Version}' "$package:*" 2>/dev/null || dpkg-query -W -f='${Package} ${Version}' "$package")"
fi
grep -E '^(openssl|libuv|freetype)' "$out" | grep -v "the sweep's texts:" || true
echo
if [ "$1" = openssl ]; then
  echo "leaking runs, by the allocation that failed:"
  sed -nE 's/^Zembrix: fault sweep, run [0-9]+ \(allocation [0-9]+ failed at (.*)\): [0-9]+ blocks? w.*/\1/p' "$out" |
    sort | uniq -c | sort -rn
  echo
  echo "the blocks they left, by place:"
  sed -nE 's/^File: (.*), size [0-9]+$/\1/p' "$out" | sort | uniq -c | sort -rn
else
  echo "crashed runs:"
  grep -E '^Zembrix: fault sweep, run [0-9]+ crashed' "$out" | sed 's/^Zembrix: fault sweep, /  /'
fi
echo "(full output: $out)"

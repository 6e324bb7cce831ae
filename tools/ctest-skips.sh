#!/usr/bin/env bash
# Gives the reason of every test the last ctest run in BUILD_DIR skipped:
# ctest itself lists skipped tests without GoogleTest's message. Fails if a
# skip came without a reason.
#   tools/ctest-skips.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -e "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; grab = 0; done = 0; next }
  /: Skipped$/ { grab = 1; next }
  /^\[  SKIPPED \] / && !done {
    done = 1; grab = 0
    if (reason == "") { printf "skipped without a reason: %s\n", name; missing++ }
    else { printf "skipped: %s: %s\n", name, reason; skipped++ }
    next
  }
  grab { reason = reason (reason == "" ? "" : " ") $0 }
  END {
    if (skipped + missing > 0) printf "%d skipped test(s), %d without a reason\n", skipped + missing, missing
    exit missing > 0
  }' "$log"

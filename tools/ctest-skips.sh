#!/usr/bin/env bash
# Gives the reason of every test the last ctest run in BUILD_DIR skipped:
# ctest itself lists skipped tests without their message. A GoogleTest skip
# gives the text after its "Skipped" line; a test skipped through its skip
# regular expression gives the output line that matched. Fails if a skip came
# without a reason.
#   tools/ctest-skips.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -e "$log" ] || exit 0
awk '
  function report(reason) {
    done = 1
    if (reason == "") { printf "skipped without a reason: %s\n", name; missing++ }
    else { printf "skipped: %s: %s\n", name, reason; skipped++ }
  }
  /^[0-9]+\/[0-9]+ Test: / {
    name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    reason = ""; grab = 0; done = 0; output = 0; lines = 0
    next
  }
  /^Output:$/ { output = 1; getline; next }  # the rule under the heading
  /^<end of output>$/ { output = 0; next }
  output { line[++lines] = $0 }
  output && /: Skipped$/ { grab = 1; next }
  output && /^\[  SKIPPED \] / && !done { grab = 0; report(reason); next }
  output && grab { reason = reason (reason == "" ? "" : " ") $0; next }
  /^Skip regular expression found in output\. Regex=\[/ && !done {
    regex = $0; sub(/^[^[]*\[/, "", regex); sub(/\]$/, "", regex)
    for (i = 1; i <= lines; i++) if (line[i] ~ regex) { report(line[i]); break }
    if (!done) report("")
  }
  END {
    if (skipped + missing > 0) printf "%d skipped test(s), %d without a reason\n", skipped + missing, missing
    exit missing > 0
  }' "$log"

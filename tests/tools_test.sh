#!/usr/bin/env bash
# The test command's options and the lists the guides copy from the tools.
#
# tools/test-all.sh runs here on a stand-in table of stages that only record
# their names (one of them fails), so no real stage runs: what is checked is
# which stages a selection runs, in which order, that a failing step ends its
# stage, what deps is told to install for, the closing counts and the exit
# status. Then the stage table and package list of docs/contributing.md (the
# guide for those who work on Zembrix), the README's count of stages and its
# time of the latest whole run (the guide's too) are
# compared with what the scripts print, and tools/ctest-skips.sh reads a
# small ctest log.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-tools-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

export ZEMBRIX_TEST_ALL_TABLE=$work/table.sh
export ZEMBRIX_TOOLS_TEST_LOG=$work/ran
cat >"$ZEMBRIX_TEST_ALL_TABLE" <<'EOF'
record() { echo "$1" >>"$ZEMBRIX_TOOLS_TEST_LOG"; }
record_deps() { echo "deps:${deps_for:-every}" >>"$ZEMBRIX_TOOLS_TEST_LOG"; }
# A failing step ends its stage: nothing after it runs, and the stage fails.
fail_midway() { false; record "bad went on"; }
stage deps "installs" record_deps
stage one "the first" record one
stage two "the second" record two
stage bad "always fails" fail_midway
stage four "the fourth" record four
EOF

# arguments | exit status | stages that ran, in order | a line the output must hold
cases=(
  "|1|deps:every one two four|==== stages: 4 passed, 1 failed (bad)"
  "--only four,one|0|one four|==== stages: 2 passed, 0 failed"
  "--only=two,deps|0|deps:two two|==== stages: 2 passed, 0 failed"
  "--skip bad,deps|0|one two four|==== stages: 3 passed, 0 failed"
  "--skip=deps --skip one|1|two four|==== stages: 2 passed, 1 failed (bad)"
  "--only one,two --skip two|0|one|==== stages: 1 passed, 0 failed"
  "--only deps|0|deps:every|==== stages: 1 passed, 0 failed"
  "--only bad|1||==== stages: 0 passed, 1 failed (bad)"
  "--only one,on|2||test-all.sh: --only: no stage named 'on' (stages: deps one two bad four)"
  "--skip one,,two|2||test-all.sh: --skip: no stage named '' (stages: deps one two bad four)"
  "--only=|2||test-all.sh: --only needs a stage name"
  "--only deps --skip deps|2||test-all.sh: no stage left to run"
  "--only|2||usage:"
  "--frobnicate|2||test-all.sh: unknown option --frobnicate"
  "--list --skip one,bad|0||two              the second"
)
for row in "${cases[@]}"; do
  IFS='|' read -r arguments want_rc want_ran want_line <<<"$row"
  read -ra args <<<"$arguments"
  rm -f "$ZEMBRIX_TOOLS_TEST_LOG"
  out=$(bash "$root/tools/test-all.sh" "${args[@]}" 2>&1)
  rc=$?
  ran=$(paste -sd' ' "$ZEMBRIX_TOOLS_TEST_LOG" 2>/dev/null)
  [ "$rc" = "$want_rc" ] || fail "test-all.sh $arguments: exit $rc, not $want_rc"$'\n'"$out"
  [ "$ran" = "$want_ran" ] || fail "test-all.sh $arguments: ran '$ran', not '$want_ran'"
  grep -qxF -- "$want_line" <<<"$out" || fail "test-all.sh $arguments: no line '$want_line' in:"$'\n'"$out"
done

# --list prints the chosen stages and nothing else.
listed=$(bash "$root/tools/test-all.sh" --list --only four,deps)
[ "$listed" = $'deps             installs\nfour             the fourth' ] || fail "test-all.sh --list --only four,deps printed:"$'\n'"$listed"
unset ZEMBRIX_TEST_ALL_TABLE

# The contributing guide's stage table names the real stages, in their order.
guide=$root/docs/contributing.md
stages=$(bash "$root/tools/test-all.sh" --list | awk '{ print $1 }')
readme_stages=$(awk '/^\| stage \| what \|$/ { table = 1; next }
  table && !/^\|/ { exit }
  table && /^\| `/ { split($0, cell, "`"); print cell[2] }' "$guide")
[ "$readme_stages" = "$stages" ] ||
  fail "docs/contributing.md's stage table lists"$'\n'"$readme_stages"$'\n'"but test-all.sh --list gives"$'\n'"$stages"

# The README says how many stages the test command runs.
count=$(wc -l <<<"$stages")
grep -q "runs $count stages" "$root/README.md" ||
  fail "the README does not say the test command runs $count stages: $(grep -o 'runs [0-9a-z]* stages' "$root/README.md")"

# The README's time of the latest whole run is the contributing guide's, and
# covers every stage.
readme_run=$(grep -o 'passed all [0-9]* stages in [0-9]* min [0-9]* s' "$root/README.md" | head -n 1)
guide_run=$(tr '\n' ' ' <"$guide" | tr -s ' ' | grep -o 'passed all [0-9]* stages in [0-9]* min [0-9]* s' | head -n 1)
[ -n "$readme_run" ] && [ "$readme_run" = "$guide_run" ] ||
  fail "the latest whole run: the README says '$readme_run', docs/contributing.md '$guide_run'"
case $readme_run in
  "passed all $count stages "*) ;;
  *) fail "the README's latest whole run does not cover the $count stages: '$readme_run'" ;;
esac

# The guide's package list is install-deps.sh --list, word for word.
packages=$(bash "$root/tools/install-deps.sh" --list)
readme_packages=$(awk '/^<!-- tools\/install-deps.sh --list -->$/ { marked = 1; next }
  marked && /^```/ { if (inside) exit; inside = 1; next }
  inside' "$guide")
[ "$readme_packages" = "$packages" ] ||
  fail "docs/contributing.md's package list differs from tools/install-deps.sh --list:"$'\n'"$(diff <(echo "$readme_packages") <(echo "$packages"))"

# Every package is needed by some real stage (a row naming a stage that does
# not exist would never be installed by a selection), and the native tests
# alone pull in neither Windows nor 32-bit tooling.
union=$(for stage in $stages; do bash "$root/tools/install-deps.sh" --list --for "$stage"; done | sort -u)
[ "$union" = "$(sort -u <<<"$packages")" ] ||
  fail "packages no stage asks for:"$'\n'"$(comm -13 <(echo "$union") <(sort -u <<<"$packages"))"
native=$(bash "$root/tools/install-deps.sh" --list --for native | awk 'NR > 1 { print $1 }' | paste -sd' ')
case " $native " in
  *" libgtest-dev "*) ;;
  *) fail "install-deps.sh --for native leaves out GoogleTest: $native" ;;
esac
case " $native " in
  *wine* | *mingw* | *qemu* | *multilib*) fail "install-deps.sh --for native installs cross tools: $native" ;;
esac
if bash "$root/tools/install-deps.sh" --list --for natve >"$work/out" 2>&1; then
  fail "install-deps.sh --for natve was accepted"
fi
grep -q "no stage named 'natve'" "$work/out" || fail "install-deps.sh --for natve said: $(cat "$work/out")"

# tools/ctest-skips.sh finds the reason of each kind of skip in ctest's log:
# a GoogleTest skip with and without a message, and a test skipped through
# its skip regular expression.
mkdir -p "$work/build/Testing/Temporary"
cat >"$work/build/Testing/Temporary/LastTest.log" <<'EOF'
1/3 Test: suite.WithReason
Output:
----------------------------------------------------------
[ RUN      ] Suite.WithReason
file.cpp:12: Skipped
the plain library
reports no totals
[  SKIPPED ] Suite.WithReason (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Suite.WithReason
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------
2/3 Test: sizes
Output:
----------------------------------------------------------
checking
sizes: skipped, compilers missing: cc
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[sizes: skipped]
----------------------------------------------------------
3/3 Test: suite.Silent
Output:
----------------------------------------------------------
[ RUN      ] Suite.Silent
file.cpp:20: Skipped

[  SKIPPED ] Suite.Silent (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
EOF
skips=$(bash "$root/tools/ctest-skips.sh" "$work/build")
rc=$?
want='skipped: suite.WithReason: the plain library reports no totals
skipped: sizes: sizes: skipped, compilers missing: cc
skipped without a reason: suite.Silent
3 skipped test(s), 1 without a reason'
[ "$skips" = "$want" ] || fail "ctest-skips.sh printed:"$'\n'"$skips"
[ $rc = 1 ] || fail "ctest-skips.sh: exit $rc with a skip without a reason"

[ $failures -eq 0 ] && echo "tools: test-all.sh options, ctest-skips.sh and the guides' lists agree"
[ $failures -eq 0 ]

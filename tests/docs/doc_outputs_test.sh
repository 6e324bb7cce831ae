#!/usr/bin/env bash
# tools/doc-outputs.sh on small stand-in documents and programs: a block that
# differs, is unmarked or names no program fails, as does a program shown
# nowhere or ending with another status; the stated normalisations (and only
# they) are ignored; --update writes what the program printed; a recipe is
# printed as shown and must be shown once.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-doc-outputs-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$work/build" "$work/docs/docs"
cat >"$work/build/report" <<'EOF'
#!/bin/sh
echo "Memory Leak!"
echo "File: a.c, line 3, size 8"
echo "Extra memory for debug info: ${EXTRA:-16416} bytes (16.03 Kb)"
echo "[  FAILED  ] T.x (${MS:-0} ms)"
echo "At: libx.so.1: x_alloc+0x${OFF:-3f} [/lib/libx.so.1+0x${OFF:-3f}]: Line 0"
echo
exit 3
EOF
chmod +x "$work/build/report"
cat >"$work/table.sh" <<'EOF'
table=("report|3|report||")
EOF
export ZEMBRIX_DOC_ROOT=$work/docs ZEMBRIX_DOC_TABLE=$work/table.sh

shown='Memory Leak!
File: a.c, line 3, size 8
Extra memory for debug info: 16416 bytes (16.03 Kb)
[  FAILED  ] T.x (0 ms)
At: libx.so.1: x_alloc+0x3f [/lib/libx.so.1+0x3f]: Line 0'

# README text (its block follows) | environment of the program | exit
# status | a line the output must hold ("" when it passes)
cases=(
  "<!-- output: report -->||0|"
  "<!-- output: report -->|EXTRA=20512 MS=14 OFF=4a0|0|"
  "<!-- output: reprot -->||1|no program named 'reprot'"
  "no marker||1|a text block without an output marker"
  "<!-- output: report -->
||1|the marker is not followed by a"
)
for row in "${cases[@]}"; do
  IFS='|' read -r -d '' lead environment want_rc want_line <<<"$row"
  want_line=${want_line%$'\n'}
  printf '# Doc\n\n%s\n```text\n%s\n```\n' "$lead" "$shown" >"$work/docs/README.md"
  [ "$lead" = "no marker" ] && printf '# Doc\n\n<!-- output: report -->\n```text\n%s\n```\n\n```text\nunmarked\n```\n' "$shown" >"$work/docs/README.md"
  out=$(env $environment bash "$root/tools/doc-outputs.sh" "$work/build" 2>&1)
  rc=$?
  [ "$rc" = "$want_rc" ] || fail "${lead%%$'\n'*} with '$environment': exit $rc, not $want_rc:"$'\n'"$out"
  [ -z "$want_line" ] || grep -qF -- "$want_line" <<<"$out" || fail "no '$want_line' in:"$'\n'"$out"
done

# A changed line is reported, with the two versions.
printf '<!-- output: report -->\n```text\n%s\n```\n' "${shown/line 3/line 4}" >"$work/docs/README.md"
out=$(bash "$root/tools/doc-outputs.sh" "$work/build" 2>&1) && fail "a changed line passed"
grep -qx -- '-File: a.c, line 4, size 8' <<<"$out" && grep -qx -- '+File: a.c, line 3, size 8' <<<"$out" ||
  fail "a changed line's diff:"$'\n'"$out"

# Another exit status fails, and a program shown nowhere.
echo 'table=("report|0|report||" "unused|0|report||")' >"$work/table.sh"
printf '<!-- output: report -->\n```text\n%s\n```\n' "$shown" >"$work/docs/README.md"
out=$(bash "$root/tools/doc-outputs.sh" "$work/build" 2>&1) && fail "a wrong status passed"
grep -qF "report: exit status 3, not 0" <<<"$out" || fail "a wrong status said:"$'\n'"$out"
grep -qF "unused: shown in no document" <<<"$out" || fail "an unused row said:"$'\n'"$out"

# --update writes the output as printed, in a guide too, and leaves the
# rest of the file alone; an excerpt keeps its first and last lines.
echo 'table=("report|3|report||" "part|3|report|^File|^Extra")' >"$work/table.sh"
printf 'before\n<!-- output: report -->\n```text\nold\n```\nafter\n' >"$work/docs/README.md"
printf '<!-- output: part -->\n```text\n```\n' >"$work/docs/docs/guide.md"
EXTRA=20512 bash "$root/tools/doc-outputs.sh" --update "$work/build" >/dev/null 2>&1 || fail "--update failed"
want=$(printf 'before\n<!-- output: report -->\n```text\n%s\n```\nafter' "${shown/16416/20512}")
[ "$(cat "$work/docs/README.md")" = "$want" ] || fail "--update wrote:"$'\n'"$(cat "$work/docs/README.md")"
want=$(printf '<!-- output: part -->\n```text\nFile: a.c, line 3, size 8\nExtra memory for debug info: 20512 bytes (16.03 Kb)\n```')
[ "$(cat "$work/docs/docs/guide.md")" = "$want" ] || fail "--update of an excerpt wrote:"$'\n'"$(cat "$work/docs/docs/guide.md")"
bash "$root/tools/doc-outputs.sh" "$work/build" >/dev/null 2>&1 || fail "the rewritten blocks do not pass"

# The build directory's path is written "..." as the output is read, for
# --update and the comparison alike, wherever a line names it.
printf '#!/bin/sh\necho "x: f+0x1 [$PWD/x+0x1] <- x: main+0x2 [$PWD/x+0x2]"\n' >"$work/build/where"
chmod +x "$work/build/where"
echo 'table=("where|0|where||")' >"$work/table.sh"
printf '<!-- output: where -->\n```text\nold\n```\n' >"$work/docs/README.md"
: >"$work/docs/docs/guide.md"
bash "$root/tools/doc-outputs.sh" --update "$work/build" >/dev/null 2>&1 || fail "--update of a path failed"
want=$(printf '<!-- output: where -->\n```text\nx: f+0x1 [.../x+0x1] <- x: main+0x2 [.../x+0x2]\n```')
[ "$(cat "$work/docs/README.md")" = "$want" ] || fail "--update of a path wrote:"$'\n'"$(cat "$work/docs/README.md")"
bash "$root/tools/doc-outputs.sh" "$work/build" >/dev/null 2>&1 || fail "a cut path does not compare"

# A recipe: --recipe prints its commands as shown; the check fails for a
# recipe marker naming no recipe or followed by no ```sh block, and for a
# recipe shown twice or not at all.
printf '%s\n' 'table=("report|3|report||")' 'recipes=("ci|t.sh")' >"$work/table.sh"
commands='echo "$HOME" \
  | wc -c'
printf '<!-- output: report -->\n```text\n%s\n```\n' "$shown" >"$work/docs/README.md"
printf '<!-- recipe: ci -->\n```sh\n%s\n```\n' "$commands" >"$work/docs/docs/guide.md"
out=$(bash "$root/tools/doc-outputs.sh" --recipe ci 2>&1)
[ "$out" = "$commands" ] || fail "--recipe ci printed:"$'\n'"$out"
bash "$root/tools/doc-outputs.sh" "$work/build" >/dev/null 2>&1 || fail "a marked recipe did not pass"
bash "$root/tools/doc-outputs.sh" --recipe other >/dev/null 2>&1 && fail "--recipe of no recipe passed"
# README text after its output block | a line the check's output must hold
marker_line=$(($(wc -l <<<"$shown") + 5))
recipe_cases=(
  $'<!-- recipe: cd -->\n```sh\ntrue\n```|'"README.md:$marker_line: no recipe named 'cd'"
  $'<!-- recipe: ci -->\n```text\ntrue\n```|guide.md:1: the recipe marker is not followed by a ```sh block'
  $'<!-- recipe: ci -->\n```sh\ntrue\n```|recipe ci: shown 2 times, not once'
)
for row in "${recipe_cases[@]}"; do
  printf '<!-- output: report -->\n```text\n%s\n```\n\n%s\n' "$shown" "${row%|*}" >"$work/docs/README.md"
  [[ $row == *'```text'* ]] && printf '%s\n' "${row%|*}" >"$work/docs/docs/guide.md" &&
    printf '<!-- output: report -->\n```text\n%s\n```\n' "$shown" >"$work/docs/README.md"
  out=$(bash "$root/tools/doc-outputs.sh" "$work/build" 2>&1) && fail "passed with"$'\n'"${row%|*}"
  grep -qF -- "${row##*|}" <<<"$out" || fail "no '${row##*|}' in:"$'\n'"$out"
  printf '<!-- recipe: ci -->\n```sh\n%s\n```\n' "$commands" >"$work/docs/docs/guide.md"
done
: >"$work/docs/docs/guide.md"
printf '<!-- output: report -->\n```text\n%s\n```\n' "$shown" >"$work/docs/README.md"
out=$(bash "$root/tools/doc-outputs.sh" "$work/build" 2>&1) && fail "a recipe shown nowhere passed"
grep -qF "recipe ci: shown 0 times" <<<"$out" || fail "a recipe shown nowhere said:"$'\n'"$out"

[ $failures -eq 0 ] && echo "doc-outputs.sh: mismatches, unmarked blocks, unknown names and recipes not shown once fail; --update rewrites; --recipe prints"
[ $failures -eq 0 ]

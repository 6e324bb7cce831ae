#!/usr/bin/env bash
# Compares every program output README.md and docs/*.md show with what the
# program prints now, or rewrites the blocks from a fresh run.
#   tools/doc-outputs.sh [--update] BUILD-DIR
#       BUILD-DIR: a native build with the examples and tests (build/native);
#       --update writes the programs' output into the markdown instead of
#       comparing (tools/update-doc-outputs.sh builds, then runs this)
#   tools/doc-outputs.sh --recipe NAME
#       prints the commands of the recipe NAME as the markdown shows them
#
# In the markdown, an output block is a ```text fence right after a marker
# line `<!-- output: NAME -->`; NAME is a row of the table below. Every
# ```text block must have a marker, so no output is shown unchecked (the
# package list's marker belongs to tests/tools_test.sh).
#
# A recipe is a ```sh fence right after `<!-- recipe: NAME -->`: commands a
# reader copies, which the test named in the recipes' table runs as they
# stand, taking them from the markdown with --recipe. Each recipe is shown
# once, and every recipe marker names a row of that table.
#
# The comparison ignores, on both sides and nowhere else:
#   - GoogleTest's timings: "(12 ms)" reads as "(N ms)";
#   - the offsets in a hook's place ("xmlStrdup+0x3f [...so.2+0xcfdaf]"
#     reads "xmlStrdup+0xN [...so.2+0xN]"): they change with every build of
#     the system's library, the function named does not;
#   - the figures of the two report lines about the bookkeeping's bytes
#     ("Extra memory for debug info", "Average per pointer"): the address
#     index holds one leaf more when the heap's blocks straddle a leaf's
#     boundary, which depends on where the system placed the heap;
#   - blank lines at the end of the output.
# --update writes the output as printed, before these normalisations, but
# for one change made to the output of every program as it is read: the
# build directory's absolute path, which the hooks' stacks name for the
# program's own frames, is written "..." (as the guides cut paths), so the
# blocks hold nothing of the machine that made them.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
docs_root=${ZEMBRIX_DOC_ROOT:-$root}

usage() {
  echo usage: >&2
  sed -n '4,7s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

update=0
build=""
recipe=""
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=1 ;;
    --recipe) [ $# -gt 1 ] || usage; recipe=$2; shift ;;
    -h|--help) usage ;;
    -*) echo "doc-outputs.sh: unknown option $1" >&2; usage ;;
    *) [ -z "$build" ] || usage; build=$1 ;;
  esac
  shift
done
[ -n "$build" ] || [ -n "$recipe" ] || usage
[ -z "$build" ] || [ -z "$recipe" ] || usage

# NAME | exit status | program under BUILD-DIR and its arguments (after any
# NAME=VALUE words, its environment) | the
# lines shown: from the first that matches FROM to the first (after it)
# that matches TO, both extended regular expressions; empty: every line.
table=(
  "demo-site|0|examples/zembrix_demo_site||"
  "demo-bare|0|examples/zembrix_demo_bare||"
  "cxx-demo-site|0|examples/zembrix_cxx_demo_site||"
  "cxx-demo-bare|0|examples/zembrix_cxx_demo_bare||"
  "gtest-leak|1|tests/docs/zembrix_doc_parser_test --gtest_color=no --gtest_filter=Parser.KeepsItsBuffer|^\[ RUN|^\[  FAILED  \]"
  "gtest-before|1|tests/docs/zembrix_doc_parser_test --gtest_color=no --gtest_filter=Tokens.*|^\[ RUN|^\[       OK \]"
  "at-exit-leak|3|tests/docs/zembrix_doc_at_exit||"
  "at-exit-refused|3|tests/docs/zembrix_doc_at_exit refuse||"
  "fault-sweep|1|tests/docs/zembrix_doc_config||"
  "cxx-places|0|tests/docs/zembrix_doc_cxx_places||"
  "xml-fixture|0|tests/docs/zembrix_doc_xml_fixture_test --gtest_color=no --gtest_filter=Xml.*|^\[ RUN|^\[       OK \] Xml.CountsAgain"
  "xml-kept|1|tests/docs/zembrix_doc_xml_fixture_test --gtest_color=no --gtest_filter=XmlKept.*|^\[ RUN|^File:"
  "xml-kept-sites|1|tests/docs/zembrix_doc_xml_fixture_test --gtest_color=no --gtest_filter=XmlKept.*|^Zembrix: [0-9]+ blocks \(|^\[       OK \]"
  "xml-early|1|ZEMBRIX_STACK_DEPTH=4 tests/docs/zembrix_doc_xml_fixture_test early --gtest_color=no --gtest_filter=Xml.*|^Keep no Zembrix block|^At: "
  "xml-late|1|ZEMBRIX_STACK_DEPTH=4 tests/docs/zembrix_doc_xml_fixture_test late --gtest_color=no --gtest_filter=Xml.*|Failure$|^At: "
)
# NAME | the test that runs the recipe
recipes=(
  "ci|tests/docs/ci_recipe_test.sh"
)
if [ -n "${ZEMBRIX_DOC_TABLE:-}" ]; then
  # A stand-in table, for the test of this script; no recipes unless it
  # names some.
  recipes=()
  # shellcheck source=/dev/null
  source "$ZEMBRIX_DOC_TABLE"
fi

docs=("$docs_root/README.md")
for doc in "$docs_root"/docs/*.md; do [ -e "$doc" ] && docs+=("$doc"); done

# Prints the lines of each block marked as the recipe NAME, each block
# preceded by a line "\001FILE:LINE" (the marker's place).
recipe_blocks() { # NAME FILE...
  awk -v want="$1" '
    FNR == 1 { pending = ""; inside = 0 }
    /^<!-- recipe: [a-z0-9-]+ -->$/ { pending = $3; place = FILENAME ":" FNR; next }
    /^```/ && !inside { inside = 1; name = pending; pending = ""; if (name == want) print "\001" place; next }
    /^```/ && inside { inside = 0; name = ""; next }
    inside && name == want { print }
    !inside { pending = "" }' "${@:2}"
}

if [ -n "$recipe" ]; then
  text=$(recipe_blocks "$recipe" "${docs[@]}")
  count=$(grep -c $'^\001' <<<"$text")
  if [ "$count" != 1 ]; then
    echo "doc-outputs.sh: the recipe '$recipe' is shown $count times, not once:" \
      "$(grep $'^\001' <<<"$text" | tr -d '\001' | tr '\n' ' ')" >&2
    exit 2
  fi
  grep -v $'^\001' <<<"$text"
  exit 0
fi
build=$(cd "$build" && pwd) || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-doc-outputs.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Runs each program once, keeping its output (excerpted) in $work/NAME.out.
declare -A known
for row in "${table[@]}"; do
  IFS='|' read -r name want_rc command from to <<<"$row"
  known[$name]=1
  read -ra words <<<"$command"
  # Leading NAME=VALUE words are the program's environment.
  settings=()
  while [[ ${words[0]} == *=* ]]; do settings+=("${words[0]}"); words=("${words[@]:1}"); done
  program=$build/${words[0]}
  if [ ! -x "$program" ]; then
    fail "$name: no program $program (build the target zembrix_doc_programs)"
    continue
  fi
  (cd "$build" && env "${settings[@]}" "$program" "${words[@]:1}") >"$work/$name.raw" 2>&1
  rc=$?
  awk -v dir="$build" '{
      out = ""
      while ((at = index($0, dir)) > 0) { out = out substr($0, 1, at - 1) "..."; $0 = substr($0, at + length(dir)) }
      print out $0
    }' "$work/$name.raw" >"$work/$name.all"
  [ "$rc" = "$want_rc" ] || fail "$name: exit status $rc, not $want_rc"
  if [ -n "$from" ]; then
    awk -v from="$from" -v to="$to" '
      !inside && $0 ~ from { inside = 1; print; next }
      inside { print; if ($0 ~ to) exit }' "$work/$name.all" >"$work/$name.out"
  else
    cp "$work/$name.all" "$work/$name.out"
  fi
  [ -s "$work/$name.out" ] || fail "$name: printed nothing to show (output: $(head -c 400 "$work/$name.all"))"
done

# Rewriting from programs that did not run as they should would show that.
if [ $update = 1 ] && [ $failures -gt 0 ]; then
  echo "doc-outputs.sh: nothing rewritten" >&2
  exit 1
fi

normalise() {
  sed -E -e 's/\([0-9]+ ms( total)?\)/(N ms\1)/g' -e 's/\+0x[0-9a-f]+/+0xN/g' \
    -e 's/^(Extra memory for debug info: )[0-9]+ bytes \([0-9.]+ Kb\)$/\1N bytes (N Kb)/' \
    -e 's/^(Average per pointer )[0-9.]+ bytes$/\1N bytes/' "$1" |
    awk '{ line[NR] = $0 } NF { last = NR } END { for (i = 1; i <= last; i++) print line[i] }'
}

# Splits a markdown file into its marked blocks: for each, NAME and the
# block's lines go to $work/blocks/FILE.N.NAME; structure errors are printed.
check_structure() { # FILE
  awk -v file="$1" '
    /^<!-- output: [a-z0-9-]+ -->$/ { marked = $3; marker_line = NR; next }
    /^<!-- tools\/install-deps.sh --list -->$/ { marked = "-"; next }
    /^<!-- recipe: [a-z0-9-]+ -->$/ { recipe = $3; recipe_line = NR; next }
    /^```/ {
      if (inside) { inside = 0; next }
      inside = 1
      if (recipe != "" && $0 != "```sh") print file ":" recipe_line ": the recipe marker is not followed by a ```sh block"
      recipe = ""
      if ($0 == "```text" && marked == "") print file ":" NR ": a text block without an output marker"
      if (marked != "" && marked != "-" && $0 != "```text") print file ":" marker_line ": the marker is not followed by a ```text block"
      marked = ""
      next
    }
    marked != "" && !inside { print file ":" marker_line ": the marker is not followed by a ```text block"; marked = "" }
    recipe != "" && !inside { print file ":" recipe_line ": the recipe marker is not followed by a ```sh block"; recipe = "" }
    END { if (inside) print file ": a block is not closed" }' "$1"
}

# Prints the blocks of FILE as "NAME" lines followed by the block, each
# block ended by a line holding only a NUL-free end mark.
blocks_of() { # FILE
  awk '
    /^<!-- output: [a-z0-9-]+ -->$/ { pending = $3; next }
    /^```/ && !inside { inside = 1; name = pending; pending = ""; if (name != "") print "\001" name; next }
    /^```/ && inside { inside = 0; if (name != "") print "\002"; name = ""; next }
    inside && name != "" { print }
    !inside { pending = (/^$/ ? pending : "") }' "$1"
}

declare -A shown
for doc in "${docs[@]}"; do
  relative=${doc#"$docs_root"/}
  problems=$(check_structure "$doc")
  [ -z "$problems" ] || fail "$problems"
  # Each block into its own file.
  n=0
  while IFS= read -r line; do
    case $line in
      $'\001'*) name=${line#$'\001'}; n=$((n + 1)); block=$work/block.$n; : >"$block" ;;
      $'\002')
        shown[$name]=1
        if [ -z "${known[$name]+set}" ]; then
          fail "$relative: no program named '$name' (tools/doc-outputs.sh's table)"
        elif [ $update = 0 ] && [ -e "$work/$name.out" ]; then
          if ! diff -u --label "$relative: $name as shown" --label "$name as printed now" \
            <(normalise "$block") <(normalise "$work/$name.out") >"$work/diff"; then
            fail "$(cat "$work/diff")"
          fi
        fi ;;
      *) printf '%s\n' "$line" >>"$block" ;;
    esac
  done < <(blocks_of "$doc")

  if [ $update = 1 ] && [ -z "$problems" ]; then
    awk -v work="$work" '
      /^<!-- output: [a-z0-9-]+ -->$/ { print; pending = $3; next }
      /^```/ && !inside {
        print; inside = 1
        if (pending != "") {
          file = work "/" pending ".out"; last = 0; n = 0
          while ((getline text < file) > 0) { out[++n] = text; if (text != "") last = n }
          close(file)
          for (i = 1; i <= last; i++) print out[i]
          skipping = 1
        }
        pending = ""; next
      }
      /^```/ && inside { inside = 0; skipping = 0; print; next }
      skipping { next }
      { print }' "$doc" >"$work/rewritten" && cat "$work/rewritten" >"$doc"
  fi
done

for row in "${table[@]}"; do
  name=${row%%|*}
  [ -n "${shown[$name]+set}" ] || fail "$name: shown in no document (a row without a block)"
done

# Recipes: each marker names a row, each row is shown once.
declare -A runs_recipe
for row in "${recipes[@]}"; do runs_recipe[${row%%|*}]=${row#*|}; done
while read -r place name; do
  [ -n "${runs_recipe[$name]+set}" ] ||
    fail "${place#"$docs_root"/}: no recipe named '$name' (tools/doc-outputs.sh's recipes)"
done < <(awk '/^<!-- recipe: [a-z0-9-]+ -->$/ { print FILENAME ":" FNR, $3 }' "${docs[@]}")
for row in "${recipes[@]}"; do
  name=${row%%|*}
  count=$(grep -cx -- "<!-- recipe: $name -->" "${docs[@]}" | awk -F: '{ n += $NF } END { print n + 0 }')
  [ "$count" = 1 ] || fail "recipe $name: shown $count times, not once (${runs_recipe[$name]} runs it)"
done

if [ $failures -gt 0 ]; then
  [ $update = 1 ] || echo "doc-outputs.sh: tools/update-doc-outputs.sh rewrites the blocks from the programs' output" >&2
  exit 1
fi
if [ $update = 1 ]; then
  echo "doc-outputs: the blocks of ${#docs[@]} documents rewritten from ${#table[@]} programs"
else
  echo "doc-outputs: every shown output matches its program (${#table[@]} programs, ${#docs[@]} documents)"
fi

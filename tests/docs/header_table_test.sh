#!/usr/bin/env bash
# docs/c.md's "Which header gives what" table against the headers on disk:
# every public header (include/zembrix.h, include/zembrix/*.h,
# include/zembrix/new/*.h) has a row, every row names a header that exists,
# and no row names an internal header (include/zembrix/detail/), which no
# user includes.
#   tests/docs/header_table_test.sh          the repository, then stand-in trees
#   tests/docs/header_table_test.sh ROOT     only the tree at ROOT
set -uo pipefail

# The headers the table's rows name, one a line, as written (zembrix.h,
# zembrix/new/make.h, ...), and the problems found, on standard error.
check_tree() { # ROOT
  local root=$1 table problems=0 h
  table=$(awk '/^## Which header gives what/ { on = 1; next } on && /^## / { exit } on && /^\|/' "$root/docs/c.md")
  if [ -z "$table" ]; then
    echo "$root/docs/c.md: no \"Which header gives what\" table" >&2
    return 1
  fi
  local named
  named=$(sed -n 's/^| `\([^`]*\)` |.*/\1/p' <<<"$table")
  while IFS= read -r h; do
    grep -qxF "$h" <<<"$named" || { echo "docs/c.md: no row for $h" >&2; problems=1; }
  done < <(cd "$root/include" && ls zembrix.h zembrix/*.h zembrix/new/*.h 2>/dev/null)
  while IFS= read -r h; do
    [ -f "$root/include/$h" ] || { echo "docs/c.md: a row for $h, which is no header" >&2; problems=1; }
  done <<<"$named"
  if grep -n 'detail/' <<<"$table" >&2; then
    echo "docs/c.md: the table names an internal header (zembrix/detail/) above" >&2
    problems=1
  fi
  return $problems
}

if [ $# = 1 ]; then
  check_tree "$1"
  exit
fi
[ $# = 0 ] || { echo "usage: $0 [ROOT]" >&2; exit 2; }

root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check_tree "$root" || { echo "FAILED: the repository's table" >&2; failures=$((failures + 1)); }

# Stand-in trees: the repository's table and headers, then one change each.
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-header-table.XXXXXX")
trap 'rm -rf "$work"' EXIT
standin() { # NAME: a copy of the table and the headers' names
  mkdir -p "$work/$1/docs" "$work/$1/include/zembrix/new" "$work/$1/include/zembrix/detail"
  cp "$root/docs/c.md" "$work/$1/docs/"
  (cd "$root/include" && for h in zembrix.h zembrix/*.h zembrix/new/*.h zembrix/detail/*.h; do : >"$work/$1/include/$h"; done)
}
# NAME ~ change, run in the stand-in ~ 0 when the check must pass
cases=(
  'unchanged~~0'
  'a new public header~: >include/zembrix/extra.h~1'
  'a new part of new.h~: >include/zembrix/new/extra.h~1'
  'a new internal header~: >include/zembrix/detail/extra.h~0'
  'a row for a header that is gone~rm include/zembrix/hooks.h~1'
  'a row for an internal header~sed -i "s#^| \`zembrix/hooks.h\`#| \`zembrix/detail/sites.h\` | x | C | |\n&#" docs/c.md~1'
  'no table~sed -i "s/^## Which header gives what/## Headers/" docs/c.md~1'
)
for c in "${cases[@]}"; do
  IFS='~' read -r name change fails <<<"$c"
  dir=$work/case
  rm -rf "$dir"
  standin case
  (cd "$dir" && eval "$change") || { echo "FAILED: $name: the change did not apply" >&2; failures=$((failures + 1)); continue; }
  if check_tree "$dir" 2>"$work/err"; then got=0; else got=1; fi
  if [ "$got" != "$fails" ]; then
    echo "FAILED: $name: the check $([ "$got" = 1 ] && echo failed || echo passed)" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
done
[ $failures = 0 ] && echo "header table: every public header has a row, no internal one has (${#cases[@]} stand-in cases)"
exit $((failures > 0))

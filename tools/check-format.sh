#!/usr/bin/env bash
# Fails when a file of the libraries, the helpers or zembrix-report has left
# the checked-in layout (.clang-format). Tests and examples keep the layout
# they were written in: the guides show outputs that name their lines.
# Another clang-format major version than the one the layout was made with
# breaks lines otherwise, so it only says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
want=14
if ! command -v clang-format >/dev/null; then
  echo "format: not checked (no clang-format)"; exit 0
fi
have=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$have" != "$want" ]; then
  echo "format: not checked (clang-format $have here; the layout is clang-format $want's)"; exit 0
fi
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'include/*.h' 'zembrix-report/*.cpp' 'zembrix-report/*.h')
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format: the files above differ from the layout; run clang-format -i on them" >&2
  exit 1
fi
echo "format: all ${#files[@]} files in the checked-in layout"

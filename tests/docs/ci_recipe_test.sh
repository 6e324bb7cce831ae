#!/usr/bin/env bash
# The README's CI recipe, taken from the README as it stands, run on a small
# project of its own: Zembrix installed from BUILD-DIR into a temporary
# prefix, a GoogleTest program with the leak-check listener, a suppression
# file and a baseline under ci/, built to build/native as the recipe expects.
# Each case is one CI job (a fresh RUNNER_TEMP), run as GitHub runs a step
# (bash -eo pipefail); zembrix-report's exit status is the verdict checked.
#   tests/docs/ci_recipe_test.sh BUILD-DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# = 1 ] || { echo "usage: $0 BUILD-DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-ci-recipe.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A suite run under the recipe itself must not steer the inner one.
unset ZEMBRIX_REPORT_DIR ZEMBRIX_SUPPRESSIONS GITHUB_STEP_SUMMARY RUNNER_TEMP

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

recipe=$(bash "$root/tools/doc-outputs.sh" --recipe ci) || { echo "FAILED: no CI recipe in the README" >&2; exit 1; }
grep -q 'ctest --test-dir build/native' <<<"$recipe" ||
  { echo "FAILED: the recipe runs no ctest over build/native:"$'\n'"$recipe" >&2; exit 1; }

log=$work/log
quiet() {
  "$@" >>"$log" 2>&1 && return 0
  echo "FAILED: $*" >&2
  tail -n 40 "$log" >&2
  exit 1
}
quiet cmake --install "$build" --prefix "$work/prefix"
[ -x "$work/prefix/bin/zembrix-report" ] || { echo "FAILED: the install has no bin/zembrix-report" >&2; exit 1; }

# zembrix-report as the recipe finds it on PATH: the installed program,
# its exit status kept for the checks.
mkdir -p "$work/bin"
cat >"$work/bin/zembrix-report" <<EOF
#!/bin/sh
"$work/prefix/bin/zembrix-report" "\$@"
status=\$?
echo \$status >"$work/merge-status"
exit \$status
EOF
chmod +x "$work/bin/zembrix-report"

project=$work/shelf
mkdir -p "$project/ci"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(shelf CXX)
find_package(Zembrix 1.0 REQUIRED)
find_package(GTest REQUIRED)
enable_testing()
add_executable(shelf_test shelf_test.cpp)
target_link_libraries(shelf_test PRIVATE Zembrix::Site GTest::gtest)
target_compile_definitions(shelf_test PRIVATE ${SHELF_FAULTS})
foreach(test Shelf.Label Shelf.Swap Shelf.Grow Cache.Warm)
  add_test(NAME ${test} COMMAND shelf_test --gtest_filter=${test})
endforeach()
EOF
cat >"$project/shelf_test.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <zembrix/calls.h>
#include <zembrix/gtest.h>

TEST(Shelf, Label) {
    char *label = XZ_STRDUP("shelf");
#ifndef SHELF_LEAK
    XZ_FREE(label);
#endif
}  // the leak

TEST(Shelf, Swap) {
    char *label = XZ_STRDUP("swap");
    XZ_FREE(label);
#ifdef SHELF_DOUBLE_FREE
    XZ_FREE(label);  // the double free
#endif
}

TEST(Shelf, Grow) {
    void *more = XZ_MALLOC(48);
#ifndef SHELF_NEW_LEAK
    XZ_FREE(more);
#endif
}  // the new leak

TEST(Cache, Warm) {
    static void *table = XZ_MALLOC(32);  // kept on purpose: suppressed
    EXPECT_NE(table, nullptr);
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zembrix::AddLeakCheckListener();
    return RUN_ALL_TESTS();
}
EOF
line_of() { grep -n -- "$1" "$project/shelf_test.cpp" | cut -d: -f1; }
leak_line=$(($(line_of '^TEST(Shelf, Label)') + 1))
new_leak_line=$(($(line_of '^TEST(Shelf, Grow)') + 1))
printf '# kept on purpose\n*/shelf_test.cpp:%s\n' "$(line_of 'suppressed$')" >"$project/ci/leak-suppressions.txt"
echo '{"format": "zembrix-merged", "version": 1, "sites": []}' >"$project/ci/leak-baseline.json"

# Prints "STATE LINE" for each leak site of a merged output, and "refused
# KIND STATE LINE" for each place of refused releases.
states_of() {
  python3 -c 'import json, sys
merged = json.load(open(sys.argv[1]))
for site in merged["sites"]:
    print(site["state"], site["line"])
for site in merged.get("refused", []):
    print("refused", site["kind"], site["state"], site["line"])' "$1" | sort
}

# run_case NAME FAULTS WANT-STATUS WANT-STATES: builds the project with the
# faults (compile definitions), runs the recipe in a fresh job and checks
# its verdict and leaks.json's states ("STATE LINE", one a line, sorted;
# "*": any).
run_case() {
  local name=$1 faults=$2 want=$3 want_states=$4 out status merge states
  local problems=()
  quiet cmake -S "$project" -B "$project/build/native" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DSHELF_FAULTS="$faults"
  quiet cmake --build "$project/build/native"
  rm -rf "$work/job" "$work/merge-status" "$project"/leaks.*
  mkdir -p "$work/job"
  out=$(cd "$project" && RUNNER_TEMP=$work/job GITHUB_STEP_SUMMARY=$work/job/summary.md \
    PATH="$work/bin:$PATH" bash -eo pipefail -c "$recipe" 2>&1)
  status=$?
  merge=$(cat "$work/merge-status" 2>/dev/null || echo "none: the recipe never ran it")
  [ "$merge" = "$want" ] || problems+=("zembrix-report exit $merge, not $want")
  [ "$status" = "$want" ] || problems+=("the recipe exit $status, not $want")
  # The suppressions reached every test: the suppressed leak's test passes.
  grep -Eq 'Cache\.Warm \.+ +Passed' <<<"$out" || problems+=("Cache.Warm did not pass (its leak is suppressed)")
  [ -s "$project/leaks.sarif" ] || problems+=("no leaks.sarif")
  if [ -s "$project/leaks.json" ]; then
    states=$(states_of "$project/leaks.json")
    [ "$want_states" = "*" ] || [ "$states" = "$want_states" ] || problems+=("leaks.json's sites: [${states//$'\n'/, }], not [${want_states//$'\n'/, }]")
  else
    problems+=("no leaks.json")
  fi
  if [ "$want" = 0 ]; then
    cmp -s "$project/leaks.md" "$work/job/summary.md" || problems+=("the job summary is not leaks.md")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    fail "$name: $(printf '%s; ' "${problems[@]}")the recipe printed:"$'\n'"$out"
  else
    echo "ok: $name: exit $want"
  fi
}

suppressed=$(printf 'suppressed %s' "$(line_of 'suppressed$')")
# A leak against the empty baseline is new.
run_case leak SHELF_LEAK 1 "$(printf 'new %s\n%s' "$leak_line" "$suppressed")"
baseline=$(cat "$project/leaks.json" 2>/dev/null)
# A double free alone is a finding of a kind of its own, new against the
# empty baseline, at the line of the second release.
double_free_line=$(grep -n -- '// the double free$' "$project/shelf_test.cpp" | cut -d: -f1)
run_case double-free SHELF_DOUBLE_FREE 1 "$(printf 'refused wild new %s
%s' "$double_free_line" "$suppressed")"
# The leak's run taken as the baseline: the same leak passes.
printf '%s\n' "$baseline" >"$project/ci/leak-baseline.json"
run_case baseline SHELF_LEAK 0 "$(printf '%s\nunchanged %s' "$suppressed" "$leak_line")"
# A leak of a new place on top of it fails.
run_case new-leak "SHELF_LEAK;SHELF_NEW_LEAK" 1 \
  "$(printf 'new %s\n%s\nunchanged %s' "$new_leak_line" "$suppressed" "$leak_line")"

[ $failures -eq 0 ] && echo "ci recipe: the README's commands give each case its verdict"
[ $failures -eq 0 ]

#!/usr/bin/env bash
# Compiles the public header and each helper header on its own, with its
# macros and functions in use, as C99, C11 and C17 and as C++11 to C++20
# (zembrix/gtest.h: C++14 on, as GoogleTest needs), with -Wall -Wextra
# -Wpedantic -Werror, under GCC and Clang, with and without ZEMBRIX_LOCATED.
# zembrix/calls.h also with ZEMBRIX_FAIL_GATED; zembrix/faults.h, alone and
# with gtest.h, also without exceptions (C++).
# Compile only: nothing is linked or run.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/zembrix-headers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One translation unit per header: the header, then a use of what it offers.
tu() { # NAME LANGUAGE(c|cpp) HEADER BODY
  local file=$work/$1.$2
  printf '#include <%s>\n%s\n' "$3" "$4" >"$file"
}
calls_body='void zembrix_use(void);
void zembrix_use(void) {
    char *p = (char *)XZ_MALLOC(4);
    p = (char *)XZ_REALLOC(p, 8);
    XZ_FREE(p);
    p = XZ_STRDUP("text");
    XZ_FREE(p);
    XZ_FREE(XZ_CALLOC(2, 4));
}'
replace_body='void zembrix_use(void);
void zembrix_use(void) {
    char *p = (char *)malloc(4);
    p = (char *)realloc(p, 8);
    free(p);
    p = strdup("text");
    free(p);
    free(calloc(2, 4));
}'
public_body='int zembrix_use(void);
int zembrix_use(void) { return ZembrixCheckAndFree() + (int)ZEMBRIX_HEADER_SIZE + ZEMBRIX_VERSION_MAJOR; }'
at_exit_body='int zembrix_use(void);
int zembrix_use(void) { return zembrix_check_at_exit(3); }'
new_body='#include <vector>
struct zembrix_widget : zembrix::tracked<zembrix_widget> { int value = 0; };
struct alignas(64) zembrix_wide : zembrix::tracked<zembrix_wide> { int value = 0; };
int zembrix_use();
int zembrix_use() {
    delete ZEMBRIX_NEW zembrix_widget;
    delete[] new zembrix_wide[2];
    delete new (std::nothrow) zembrix_wide;
    std::vector<int, zembrix::allocator<int>> v(ZEMBRIX_PLACE);
    v.push_back(1);
    auto u = ZEMBRIX_MAKE_UNIQUE(zembrix_widget);
    auto a = zembrix::make_unique<int[]>(3);
    auto s = ZEMBRIX_MAKE_SHARED(zembrix_wide);
    auto t = zembrix::make_shared<int>(4);
    return v[0] + u->value + a[0] + s->value + *t;
}'
gtest_body='void zembrix_use();
void zembrix_use() { zembrix::AddLeakCheckListener(); }'
# The single-header helpers: included again with their state's definitions.
faults_body='#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
static void zembrix_body(void *ctx) { XZ_FREE(XZ_REALLOC(XZ_MALLOC(4), *(int *)ctx)); }
int zembrix_use(void);
int zembrix_use(void) { int n = 8; zembrix_fail_report_to(0, 0); return zembrix_fail_sweep(zembrix_body, &n, 3); }'
faults_cpp_body="$faults_body"'
int zembrix_use_cpp();
int zembrix_use_cpp() { return zembrix::FailSweep([] { XZ_FREE(XZ_STRDUP("x")); }, 3); }'
report_body='#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>
int zembrix_use(void);
int zembrix_use(void) { int n = zembrix_report_check(); zembrix_report_write_sarif(stdout); zembrix_report_clear(); return n; }'
hooks_body='#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>
int zembrix_use(void);
int zembrix_use(void) {
    struct zembrix_sqlite_mem_methods m;
    struct zembrix_expat_suite e;
    zembrix_hook_sqlite_methods(&m);
    zembrix_hook_expat_suite(&e);
    zembrix_hook_free(zembrix_hook_lua_alloc(0, zembrix_hook_zalloc(0, 1, 2), 2, 4));
    return zembrix_hook_skip("x") + (zembrix_hook_place("x") != 0);
}'
sites_body='int zembrix_use(void);
int zembrix_use(void) {
    zembrix_sites t;
    zembrix_sites_record r = {"a.c", 3, 4, 1, 1, 0, "T.x", 0};
    zembrix_sites_refused refused;
    zembrix_sites_claim claim = {0, 0, {0}};
    zembrix_sites_info info;
    char text[64], instance[9];
    memset(&refused, 0, sizeof refused);
    memset(&info, 0, sizeof info);
    info.pid = -1;
    info.collector = "gtest";
    info.refusals = 1;
    info.refused = &refused;
    info.claim = &claim;
    zembrix_sites_instance(instance);
    zembrix_sites_report_name(text, sizeof text, "p", 1, instance, "gtest");
    zembrix_sites_free_claim(&claim);
    zembrix_sites_init(&t);
    zembrix_sites_add(&t, &r, 0);
    zembrix_sites_refused_add(&refused, "Attempt to free Null pointer - ignored.\nAt: a.c: Line 3\n", "T.x", 0);
    zembrix_sites_summary(&t, text, sizeof text);
    zembrix_sites_write_json(stdout, &t, &info);
    zembrix_sites_free(&t);
    zembrix_sites_refused_free(&refused);
    return 0;
}'
protocol_body='long zembrix_use(const char *text);
long zembrix_use(const char *text) {
    zembrix_protocol_text read;
    zembrix_protocol_place place;
    size_t what = 0;
    return zembrix_protocol_read(text, &read) + zembrix_protocol_refusal_place(text, &place) +
           zembrix_protocol_heading(text, &what) + zembrix_protocol_cut_note(text);
}'
# zembrix/gtest.h and zembrix/faults.h together, in either order.
gtest_faults_body='#include <zembrix/faults.h>
void zembrix_use();
void zembrix_use() { ZEMBRIX_EXPECT_FAIL_SWEEP([] { XZ_FREE(XZ_MALLOC(1)); }, 3); }'
for lang in c cpp; do
  tu public $lang zembrix.h "$public_body"
  tu calls $lang zembrix/calls.h "$calls_body"
  tu replace $lang zembrix/replace.h "$replace_body"
  tu at_exit $lang zembrix/check_at_exit.h "$at_exit_body"
  tu report $lang zembrix/report.h "$report_body"
  tu hooks $lang zembrix/hooks.h "$hooks_body"
  tu sites $lang zembrix/detail/sites.h "$sites_body"
  tu protocol $lang zembrix/detail/protocol.h "$protocol_body"
done
tu faults c zembrix/faults.h "$faults_body"
tu faults cpp zembrix/faults.h "$faults_cpp_body"
tu gtest cpp zembrix/gtest.h "$gtest_body"
tu gtest_faults cpp zembrix/gtest.h "$gtest_faults_body"
tu faults_gtest cpp zembrix/faults.h "${gtest_faults_body/faults.h/gtest.h}"
tu new cpp zembrix/new.h "$new_body"

jobs=$work/jobs
for located in "" "-DZEMBRIX_LOCATED"; do
  for pair in gcc:g++ clang:clang++; do
    cc=${pair%%:*}
    cxx=${pair#*:}
    for std in c99 c11 c17; do
      for t in public calls replace at_exit faults report hooks sites protocol; do
        echo "$cc -std=$std $located $work/$t.c"
      done
      echo "$cc -std=$std $located -DZEMBRIX_FAIL_GATED $work/calls.c"
    done
    for std in c++11 c++14 c++17 c++20; do
      for t in public calls replace at_exit faults report hooks sites protocol gtest gtest_faults faults_gtest new; do
        [[ $t == *gtest* ]] && [ "$std" = c++11 ] && continue
        echo "$cxx -std=$std $located $work/$t.cpp"
      done
      echo "$cxx -std=$std $located -DZEMBRIX_FAIL_GATED $work/calls.cpp"
      echo "$cxx -std=$std $located -fno-exceptions $work/faults.cpp"
      [ "$std" = c++11 ] && continue
      echo "$cxx -std=$std $located -fno-exceptions $work/gtest_faults.cpp"
      echo "$cxx -std=$std $located -fno-exceptions $work/faults_gtest.cpp"
    done
  done
done >"$jobs"

total=$(wc -l <"$jobs")
export work
# Each line: compiler, standard, maybe -DZEMBRIX_LOCATED, source.
failures=$(xargs -P 2 -L 1 bash -c '
  if ! "$0" "$@" -Iinclude -Wall -Wextra -Wpedantic -Werror -c -o /dev/null 2>"$(mktemp "$work/err.XXXXXX")"; then
    echo "$0 $*"
  fi' <"$jobs" || true)
if [ -n "$failures" ]; then
  echo "header checks FAILED for:" >&2
  echo "$failures" >&2
  cat "$work"/err.* >&2
  echo "headers: $((total - $(wc -l <<<"$failures"))) of $total compilations clean"
  exit 1
fi
echo "headers: all $total compilations clean (C99/C11/C17, C++11-C++20; GCC and Clang; with and without ZEMBRIX_LOCATED; calls.h gated, faults.h without exceptions)"

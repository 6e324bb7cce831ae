/* What an isolated sweep of a real library whose failure path crashes must
 * show: the crash told with its cause, at the failed allocation's place
 * inside the library (ZembrixSite), its command line to run it alone, and
 * the sweep going on past it to a run where nothing failed; run again
 * alone, that run crashes the same way. The library is routed through
 * zembrix/hooks.h as it is; the test skips (77) where the installed version
 * is not the one whose fault it shows. */
#ifndef ZEMBRIX_CRASH_VERDICT_H
#define ZEMBRIX_CRASH_VERDICT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

static char *texts;
static size_t texts_used;
static void keep_text(const char *text) {
    const size_t length = strlen(text);
    char *grown = (char *)realloc(texts, texts_used + length + 1);
    if (!grown) abort();
    memcpy(grown + texts_used, text, length + 1);
    texts = grown;
    texts_used += length;
}

/* How a run that dies by SIGSEGV inside the library ends in this build: a
 * sanitizer catches the signal itself and ends the child its own way.
 * ThreadSanitizer exits with its status for a report, 66; AddressSanitizer
 * with 1, or aborts where ASAN_OPTIONS says abort_on_error=1 (as the asan
 * preset does). */
#if defined(__SANITIZE_THREAD__)
#  define CRASH_VERDICT_THREAD_SANITIZED 1
#elif defined(__SANITIZE_ADDRESS__)
#  define CRASH_VERDICT_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define CRASH_VERDICT_THREAD_SANITIZED 1
#  elif __has_feature(address_sanitizer)
#    define CRASH_VERDICT_ADDRESS_SANITIZED 1
#  endif
#endif
__attribute__((unused)) static const char *segv_cause(void) {
#if defined(CRASH_VERDICT_THREAD_SANITIZED)
    return "exit 66";
#elif defined(CRASH_VERDICT_ADDRESS_SANITIZED)
    const char *options = getenv("ASAN_OPTIONS");
    return options && (strstr(options, "abort_on_error=1") || strstr(options, "abort_on_error=true")) ? "SIGABRT"
                                                                                                       : "exit 1";
#else
    return "SIGSEGV";
#endif
}

/* The runs the children began, counted where the sweep's process sees it. */
static long *runs_begun;
struct counted_body {
    void (*body)(void *);
    void *ctx;
};
static void counted_run(void *arg) {
    const struct counted_body *counted = (const struct counted_body *)arg;
    __atomic_add_fetch(runs_begun, 1, __ATOMIC_RELAXED);
    counted->body(counted->ctx);
}

static int sweep_isolated(struct counted_body *counted, int max_runs) {
    int leaking;
    texts_used = 0;
    keep_text("");
    *runs_begun = 0;
    zembrix_fail_report_to(keep_text, keep_text);
    leaking = zembrix_fail_sweep_isolated(counted_run, counted, max_runs);
    zembrix_fail_report_to(NULL, NULL);
    return leaking;
}

/* The first crash told with `cause` (its leading words): its run, and
 * where the text after "failed" begins. 0 when there is none. */
static long crash_of(const char *cause, const char **failed) {
    static const char kHeading[] = "Zembrix: fault sweep, run ";
    const char *at;
    for (at = strstr(texts, kHeading); at; at = strstr(at + 1, kHeading)) {
        char *end;
        const long run = strtol(at + sizeof kHeading - 1, &end, 10);
        if (strncmp(end, " crashed (", 10) == 0 && strncmp(end + 10, cause, strlen(cause)) == 0) {
            const char *after = strstr(end, ") after allocation ");
            const char *line_end = strchr(end, '\n');
            *failed = after && (!line_end || after < line_end) ? strstr(after, " failed") : NULL;
            return run;
        }
    }
    return 0;
}

/* A crash's " failed at PLACE" names a frame of `module`: the place's
 * library frame ("HOST, through MODULE..."), or its only one. */
__attribute__((unused)) static int placed_inside(const char *failed, const char *module) {
    const char *place = failed + 11, *end = strchr(failed, '\n'), *through;
    const size_t length = strlen(module);
    if (strncmp(failed, " failed at ", 11) != 0 || !end) return 0;
    if (strncmp(place, module, length) == 0) return 1;
    through = strstr(place, ", through ");
    return through && through < end && strncmp(through + 10, module, length) == 0;
}

/* 0 when the sweep of `body` told a crash of `cause` at a place inside
 * `module` and went on. */
static int crash_verdict(const char *client, void (*body)(void *), void *ctx, int max_runs, const char *cause,
                         const char *module) {
    struct counted_body counted;
    char again[96], setting[32];
    const char *failed = NULL;
    int leaking, crashes, failed_checks = 0;
    long run, runs;
    void *page = mmap(NULL, sizeof *runs_begun, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) abort();
    runs_begun = (long *)page;
    counted.body = body;
    counted.ctx = ctx;
    leaking = sweep_isolated(&counted, max_runs);
    crashes = zembrix_fail_sweep_crashes();
    runs = *runs_begun;
    run = crash_of(cause, &failed);
    printf("%s: %ld runs, %d leaked or crashed, %d crashed; the first crash of its kind (%s): run %ld\n", client,
           runs, leaking, crashes, cause, run);
#define CRASH_CHECK(condition, ...)      \
    do {                                 \
        if (!(condition)) {              \
            printf("%s: ", client);      \
            printf(__VA_ARGS__);         \
            printf("\n");                \
            failed_checks = 1;           \
        }                                \
    } while (0)
    CRASH_CHECK(run > 0, "no run crashed (%s)", cause);
    CRASH_CHECK(crashes >= 1 && leaking >= crashes, "the sweep gave back %d, %d crashed", leaking, crashes);
    /* Past the crash to a run where nothing failed: the sweep's end. */
    CRASH_CHECK(run > 0 && runs > run, "the sweep stopped at the crash (%ld runs)", runs);
    CRASH_CHECK(failed != NULL, "the crash names no failed allocation");
#ifdef ZEMBRIX_LOCATED
    CRASH_CHECK(failed && placed_inside(failed, module), "the failed allocation is not placed inside %s", module);
#else
    CRASH_CHECK(failed && strncmp(failed, " failed\n", 8) == 0, "the plain library placed the failed allocation");
    (void)module;
#endif
    snprintf(again, sizeof again, "to run it again alone: ZEMBRIX_SWEEP_FROM=%ld ZEMBRIX_SWEEP_RUNS=1 ", run);
    CRASH_CHECK(strstr(texts, again) != NULL, "no line to run %ld again alone", run);
    /* The crashes are the finding: their texts are shown either way. */
    printf("%s: the sweep's texts:\n%s\n", client, texts);
    if (failed_checks) return 1;
    /* The line's settings: that run alone, crashing the same way. */
    snprintf(setting, sizeof setting, "%ld", run);
    setenv("ZEMBRIX_SWEEP_FROM", setting, 1);
    setenv("ZEMBRIX_SWEEP_RUNS", "1", 1);
    leaking = sweep_isolated(&counted, max_runs);
    unsetenv("ZEMBRIX_SWEEP_FROM");
    unsetenv("ZEMBRIX_SWEEP_RUNS");
    CRASH_CHECK(leaking == 1 && zembrix_fail_sweep_crashes() == 1 && *runs_begun == 1 && crash_of(cause, &failed) == run,
                "run %ld alone did not crash as in the sweep", run);
    if (failed_checks) printf("%s: the texts of run %ld alone:\n%s\n", client, run, texts);
#undef CRASH_CHECK
    munmap(page, sizeof *runs_begun);
    return failed_checks;
}

#endif

/* Four threads that ask for the settings at one moment, the first asking
 * of the process: each must find both variables' values, the relative one
 * taken from the directory the probe started in. Run many times, each a
 * fresh process (check_settings_runs.cmake), as the settings are read once
 * per process.
 *   ZEMBRIX_REPORT_DIR=RELATIVE ZEMBRIX_SUPPRESSIONS=/ABSOLUTE settings_probe */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zembrix/detail/collect.h>

enum { kThreads = 4 };

static int arrived;
static const char *report_dirs[kThreads], *suppressions[kThreads];

static void *ask(void *arg) {
    const int t = (int)(size_t)arg;
    __atomic_add_fetch(&arrived, 1, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&arrived, __ATOMIC_ACQUIRE) < kThreads) {
    }
    report_dirs[t] = zembrix_collect_report_dir();
    suppressions[t] = zembrix_collect_suppressions_path();
    return NULL;
}

static int same(const char *seen, const char *expected) { return seen && strcmp(seen, expected) == 0; }

int main(void) {
    const char *dir = getenv("ZEMBRIX_REPORT_DIR"), *file = getenv("ZEMBRIX_SUPPRESSIONS");
    char start[4096], expected_dir[8192];
    pthread_t threads[kThreads];
    int t, failures = 0;
    if (!dir || !*dir || dir[0] == '/' || !file || file[0] != '/' || !getcwd(start, sizeof start)) {
        printf("settings probe: needs a relative ZEMBRIX_REPORT_DIR and an absolute ZEMBRIX_SUPPRESSIONS\n");
        return 2;
    }
    snprintf(expected_dir, sizeof expected_dir, "%s/%s", start, dir);
    for (t = 0; t < kThreads; ++t)
        if (pthread_create(&threads[t], NULL, ask, (void *)(size_t)t) != 0) return 2;
    for (t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
    for (t = 0; t < kThreads; ++t) {
        if (!same(report_dirs[t], expected_dir) || !same(suppressions[t], file)) {
            printf("thread %d: report directory '%s' (expected '%s'), suppressions '%s' (expected '%s')\n", t,
                   report_dirs[t] ? report_dirs[t] : "(none)", expected_dir,
                   suppressions[t] ? suppressions[t] : "(none)", file);
            ++failures;
        }
    }
    return failures != 0;
}

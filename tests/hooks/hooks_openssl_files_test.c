/* The located library's table of OpenSSL's file texts, built with its cap
 * set by the test (FILES_CAP, 0 included): a file within the cap is copied
 * once and found again, one past it is kept by OpenSSL's pointer, and many
 * threads handing the same fresh files at once all get the one copy of
 * each. Each case runs in a child of its own, on a table nothing has used. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define ZEMBRIX_HOOKS_MAX_FILES FILES_CAP
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "check.h"

/* The place the hooks told the countdown last, on this thread. */
static __thread const char *told;
int zembrix_fail_due(const char *file, int32_t line) {
    (void)line;
    told = file;
    return 0;
}

/* The place of an allocation at `file`; the block is released. */
static const char *place_of(const char *file, int line) {
    void *block = zembrix_hook_openssl_malloc(8, file, line);
    CHECK(block != NULL, "%s: no block", file);
    zembrix_hook_openssl_free(block, file, line);
    return told;
}

enum { kFiles = FILES_CAP + 4 };
static char texts[kFiles][32];

static void make_texts(void) {
    int i;
    for (i = 0; i < kFiles; ++i) snprintf(texts[i], sizeof texts[i], "crypto/file_%d.c", i);
}

/* Within the cap a copy, the same one each time; past it OpenSSL's pointer. */
static void check_cap(void) {
    int i, round;
    const char *first[kFiles];
    for (round = 0; round < 2; ++round) {
        for (i = 0; i < kFiles; ++i) {
            const char *place = place_of(texts[i], i + 1);
            const int copied = i < FILES_CAP;
            CHECK(place && strcmp(place, texts[i]) == 0, "file %d: placed at %s", i, place ? place : "(null)");
            CHECK((place != texts[i]) == copied, "file %d of cap %d: %s", i, FILES_CAP,
                  copied ? "not copied" : "copied past the cap");
            if (round == 0) first[i] = place;
            else CHECK(place == first[i], "file %d: another text the second time", i);
        }
    }
}

/* Threads hand the same fresh files in different orders, started together. */
/* At least one, that a cap of 0 builds; that cap runs no threads. */
enum { kThreads = 8, kThreadFiles = FILES_CAP == 0 ? 1 : FILES_CAP < 64 ? FILES_CAP : 64 };
static const char *seen[kThreads][kThreadFiles];
static pthread_barrier_t start;

static void *hand_files(void *arg) {
    const int thread = (int)(intptr_t)arg;
    int i;
    pthread_barrier_wait(&start);
    for (i = 0; i < kThreadFiles; ++i) {
        const int at = thread % 2 ? kThreadFiles - 1 - i : (i * 7 + thread) % kThreadFiles;
        seen[thread][at] = place_of(texts[at], at + 1);
    }
    return NULL;
}

static void check_threads(void) {
    pthread_t threads[kThreads];
    int t, i;
    pthread_barrier_init(&start, NULL, kThreads);
    for (t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, hand_files, (void *)(intptr_t)t);
    for (t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
    pthread_barrier_destroy(&start);
    for (i = 0; i < kThreadFiles; ++i) {
        CHECK(seen[0][i] && seen[0][i] != texts[i] && strcmp(seen[0][i], texts[i]) == 0, "file %d: placed at %s", i,
              seen[0][i] ? seen[0][i] : "(null)");
        for (t = 1; t < kThreads; ++t)
            CHECK(seen[t][i] == seen[0][i], "file %d: threads 0 and %d got different copies", i, t);
        CHECK(place_of(texts[i], 1) == seen[0][i], "file %d: found again, another copy", i);
    }
}

/* Runs `check` in a child, on the table as the fork found it. */
static void run_apart(const char *name, void (*check)(void)) {
    int status = 0;
    const pid_t child = fork();
    if (child == 0) {
        check();
        CHECK(ZembrixCheckAndFree() == 0, "%s: blocks left", name);
        fflush(stdout);
        _exit(failures != 0);
    }
    CHECK(child > 0 && waitpid(child, &status, 0) == child, "%s: no child", name);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "%s failed (status %d)", name, status);
}

int main(void) {
    make_texts();
    run_apart("cap", check_cap);
    if (FILES_CAP > 0) run_apart("threads", check_threads);
    printf("hooks openssl files (cap %d): %d failed checks\n", FILES_CAP, failures);
    return failures != 0;
}

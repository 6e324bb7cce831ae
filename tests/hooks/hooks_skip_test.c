/* zembrix_hook_skip naming wrappers on one thread while three others make
 * new places all along, each of whose symbols is compared with the names
 * held so far: every name a reader finds counted must be there, whole, and
 * every place reads as its address. A name counted before it is stored is
 * read as a null pointer (a crash), or as a race under ThreadSanitizer. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "check.h"

enum { kReaders = 3, kEach = 2048 };

/* Exported, so that dladdr names every address inside it: each one a new
 * place, with a symbol to be judged against the skipped names. */
__attribute__((visibility("default"))) char skip_zone[kReaders * kEach + 1];

static long made[kReaders]; /* reader t's places so far */
static long wrong;

static void *reader(void *arg) {
    const int t = (int)(intptr_t)arg;
    long k;
    for (k = 0; k < kEach; ++k) {
        const long offset = (long)t * kEach + k;
        char expected[64];
        /* The place of a return address is that of the byte before it. */
        const char *text = zembrix_hook_place(skip_zone + offset + 1);
        snprintf(expected, sizeof expected, ": skip_zone+0x%lx [", offset);
        if (!text || !strstr(text, expected)) {
            if (__atomic_add_fetch(&wrong, 1, __ATOMIC_RELAXED) == 1)
                printf("reader %d, place %ld: '%s', expected it to hold '%s'\n", t, k, text ? text : "(null)",
                       expected);
        }
        __atomic_store_n(&made[t], k + 1, __ATOMIC_RELEASE);
    }
    return NULL;
}

int main(void) {
    pthread_t readers[kReaders];
    char name[32];
    int t, i;
    for (t = 0; t < kReaders; ++t)
        CHECK(pthread_create(&readers[t], NULL, reader, (void *)(intptr_t)t) == 0, "reader %d not started", t);
    /* One name each time every reader has made a share more places: the
     * names come while the readers run, never after they are done. */
    for (i = 0; i < ZEMBRIX_HOOKS_MAX_SKIPPED; ++i) {
        const long due = (long)(i + 1) * kEach / (ZEMBRIX_HOOKS_MAX_SKIPPED + 2);
        for (t = 0; t < kReaders; ++t)
            while (__atomic_load_n(&made[t], __ATOMIC_ACQUIRE) < due) zembrix_sync_yield();
        snprintf(name, sizeof name, "skipped_wrapper_%d", i);
        CHECK(zembrix_hook_skip(name) == 0, "name %d of %d refused", i + 1, ZEMBRIX_HOOKS_MAX_SKIPPED);
    }
    for (t = 0; t < kReaders; ++t) pthread_join(readers[t], NULL);
    CHECK(wrong == 0, "%ld places read wrong", wrong);
    printf("hooks skip: %d failed checks\n", failures);
    return failures != 0;
}

/* What every sweep of a real library through zembrix/hooks.h checks, against
 * a count of its own: the library gets the hooks through the test's tracking
 * functions, which keep the number of blocks the library holds. After each
 * run of the body, blocks still held make a leaking run for the tracker; the
 * sweep must find exactly those runs and as many blocks. The tracking
 * functions are named to zembrix_hook_skip, so the places stay the
 * library's; the program exports them (ENABLE_EXPORTS) for the lookup to
 * see their names.
 *
 * ZembrixSite also checks the places in the sweep's reports: every
 * allocation the sweep found left over must be placed inside the library
 * (`module` leads the place), never at the hooks or the tracker.
 *
 * A client may sweep with zembrix_fail_sweep_isolated (`sweep_with`): its
 * runs live in child processes, where the tracker counts, so each run's
 * counts come back through a page the children share with the sweep's
 * process. A crashed run fails the verdict. */
#ifndef ZEMBRIX_HOOKED_VERDICT_H
#define ZEMBRIX_HOOKED_VERDICT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#define TRACKED __attribute__((visibility("default"), noinline))

/* The blocks the library holds: an open-addressed set of addresses. */
#define HELD_SLOTS (1u << 17)
static void *held[HELD_SLOTS];

static size_t held_slot(const void *block) {
    size_t at = ((size_t)block >> 4) * 0x9e3779b1u;
    return at & (HELD_SLOTS - 1);
}

static struct {
    long live;           /* blocks the library holds now */
    long refused;        /* releases of blocks it did not hold */
    int runs, told;      /* the body's runs; runs in which the library said "no memory" */
    int leaking_runs;    /* runs that ended with blocks held */
    long leaked_blocks;  /* and how many */
    long refused_releases;
    char *texts;         /* the sweep's texts */
    size_t used;
    char *runs_left;     /* the runs that ended with blocks held, as text */
    size_t runs_left_used;
} tracker;

/* The counts of the runs, as an isolated sweep's children leave them: a
 * run copies them in before its body and out after it. */
static struct tracker_tally {
    int runs, told, leaking_runs;
    long leaked_blocks, refused_releases;
    size_t runs_left_used;
    char runs_left[16384]; /* cut when full */
} *shared_tally;

static void tally_in(void) {
    if (!shared_tally) return;
    tracker.runs = shared_tally->runs;
    tracker.told = shared_tally->told;
    tracker.leaking_runs = shared_tally->leaking_runs;
    tracker.leaked_blocks = shared_tally->leaked_blocks;
    tracker.refused_releases = shared_tally->refused_releases;
}
static void tally_out(void) {
    if (!shared_tally) return;
    shared_tally->runs = tracker.runs;
    shared_tally->told = tracker.told;
    shared_tally->leaking_runs = tracker.leaking_runs;
    shared_tally->leaked_blocks = tracker.leaked_blocks;
    shared_tally->refused_releases = tracker.refused_releases;
}

/* How the body is swept: zembrix_fail_sweep, or zembrix_fail_sweep_isolated. */
static int (*sweep_with)(void (*body)(void *), void *ctx, int max_runs) = zembrix_fail_sweep;

static void hold(void *block) {
    size_t at = held_slot(block);
    if (!block) return;
    if (tracker.live >= (long)HELD_SLOTS / 2) abort();
    while (held[at]) at = (at + 1) & (HELD_SLOTS - 1);
    held[at] = block;
    ++tracker.live;
}
/* 0 when the block was not held (a release the library refuses). */
static int let_go(void *block) {
    size_t at = held_slot(block), gap;
    while (held[at] != block) {
        if (!held[at]) return 0;
        at = (at + 1) & (HELD_SLOTS - 1);
    }
    /* Close the gap: move up each later entry that hashes at or before it. */
    gap = at;
    for (at = (at + 1) & (HELD_SLOTS - 1); held[at]; at = (at + 1) & (HELD_SLOTS - 1)) {
        const size_t home = held_slot(held[at]);
        if (((at - home) & (HELD_SLOTS - 1)) >= ((at - gap) & (HELD_SLOTS - 1))) {
            held[gap] = held[at];
            gap = at;
        }
    }
    held[gap] = NULL;
    --tracker.live;
    return 1;
}
static void release(void *block) {
    if (block && !let_go(block)) ++tracker.refused;
}

/* The hooks the tracking functions call: the plain ones, or a client's
 * adapter's. */
static struct zembrix_expat_suite inner = {zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_free};

TRACKED void *tracked_malloc(size_t size) {
    void *block = inner.malloc_fcn(size);
    hold(block);
    return block;
}
TRACKED void *tracked_realloc(void *block, size_t size) {
    void *moved;
    if (block && !let_go(block)) { /* not the library's: the hooks refuse it */
        ++tracker.refused;
        return inner.realloc_fcn(block, size);
    }
    moved = inner.realloc_fcn(block, size);
    hold(moved ? moved : block);
    return moved;
}
TRACKED void tracked_free(void *block) {
    release(block);
    inner.free_fcn(block);
}
TRACKED char *tracked_strdup(const char *text) {
    char *copy = zembrix_hook_strdup(text);
    hold(copy);
    return copy;
}

/* The body runs through this: the tracker's judgement of each run. */
struct tracked_body {
    void (*body)(void *);
    void *ctx;
};
static void tracked_run(void *run) {
    const struct tracked_body *tracked = (const struct tracked_body *)run;
    memset(held, 0, sizeof held); /* the check before this run released them */
    tracker.live = tracker.refused = 0;
    tally_in();
    ++tracker.runs;
    tracked->body(tracked->ctx);
    tracker.refused_releases += tracker.refused;
    if (tracker.live != 0) {
        char line[64];
        const int length = snprintf(line, sizeof line, " %d:%ld", tracker.runs, tracker.live);
        if (shared_tally) {
            if (shared_tally->runs_left_used + (size_t)length < sizeof shared_tally->runs_left) {
                memcpy(shared_tally->runs_left + shared_tally->runs_left_used, line, (size_t)length + 1);
                shared_tally->runs_left_used += (size_t)length;
            }
        } else {
            char *grown = (char *)realloc(tracker.runs_left, tracker.runs_left_used + (size_t)length + 1);
            if (!grown) abort();
            memcpy(grown + tracker.runs_left_used, line, (size_t)length + 1);
            tracker.runs_left = grown;
            tracker.runs_left_used += (size_t)length;
        }
        ++tracker.leaking_runs;
        tracker.leaked_blocks += tracker.live;
    }
    tally_out();
}

/* The room grows by doubling: a planted leak's sweep keeps megabytes of
 * texts, a few hundred bytes at a time, and a realloc that copies the block
 * every time (memcheck's does) made that quadratic. */
static size_t texts_capacity;
static void keep_text(const char *text) {
    const size_t length = strlen(text);
    if (!tracker.texts || tracker.used + length + 1 > texts_capacity) {
        size_t capacity = texts_capacity ? texts_capacity : 4096;
        char *grown;
        while (capacity < tracker.used + length + 1) capacity *= 2;
        grown = (char *)realloc(tracker.texts, capacity);
        if (!grown) abort();
        tracker.texts = grown;
        texts_capacity = capacity;
    }
    memcpy(tracker.texts + tracker.used, text, length + 1);
    tracker.used += length;
}

/* The blocks the sweep's headings say were left over, summed; a crash's
 * heading, on one line with no count, names none. */
static long blocks_in_headings(const char *texts) {
    static const char kHeading[] = "Zembrix: fault sweep, run ";
    long blocks = 0;
    const char *at;
    for (at = strstr(texts, kHeading); at; at = strstr(at + 1, kHeading)) {
        const char *count = strstr(at, "): "), *end = strchr(at, '\n');
        if (count && (!end || count < end)) blocks += strtol(count + 3, NULL, 10);
    }
    return blocks;
}

static long occurrences(const char *texts, const char *what) {
    long count = 0;
    const char *at;
    for (at = strstr(texts, what); at; at = strstr(at + 1, what)) ++count;
    return count;
}

/* Every "File: PLACE, line 0" of the reports must start with `module`. */
__attribute__((unused)) static int places_inside(const char *client, const char *texts, const char *module, int *seen) {
    const char *at;
    int bad = 0;
    *seen = 0;
    for (at = strstr(texts, "File: "); at; at = strstr(at + 1, "File: ")) {
        const char *end = strstr(at, ", line ");
        const size_t length = end ? (size_t)(end - at - 6) : 0;
        ++*seen;
        if (!end || strncmp(at + 6, module, strlen(module)) != 0 || strncmp(end, ", line 0,", 9) != 0) {
            printf("%s: a place outside %s: %.*s\n", client, module, (int)(end ? length + 6 : 80), at);
            bad = 1;
        }
    }
    return bad;
}

/* The check of the places, for a library whose places are not modules
 * (OpenSSL names its own sources). */
__attribute__((unused)) static int (*place_check)(const char *client, const char *texts, const char *module, int *seen) = places_inside;

/* Sweeps `body`; 0 when the sweep finished and agrees with the tracker,
 * and (ZembrixSite) placed every leftover block inside `module`. With
 * `planted`, the body leaves a block behind on purpose: the sweep must find
 * it, and the reports must name that place (a prefix of it). */
static int hooked_verdict(const char *client, void (*body)(void *), void *ctx, int max_runs, const char *module,
                          const char *planted) {
    struct tracked_body run;
    int leaking, crashes = 0, failed = 0, places = 0;
    long blocks, refusals;
    run.body = body;
    run.ctx = ctx;
    tracker.runs = tracker.told = tracker.leaking_runs = 0;
    tracker.leaked_blocks = tracker.refused_releases = 0;
    tracker.used = 0;
    tracker.runs_left_used = 0;
    keep_text("");
    if (sweep_with == zembrix_fail_sweep_isolated) {
        void *page = mmap(NULL, sizeof *shared_tally, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) abort();
        shared_tally = (struct tracker_tally *)page;
        shared_tally->runs_left[0] = '\0';
    }
    zembrix_fail_report_to(keep_text, keep_text);
    leaking = sweep_with(tracked_run, &run, max_runs);
    zembrix_fail_report_to(NULL, NULL);
    if (shared_tally) {
        tally_in();
        tracker.runs_left_used = 0;
        if (shared_tally->runs_left_used > 0) {
            tracker.runs_left = (char *)realloc(tracker.runs_left, shared_tally->runs_left_used + 1);
            if (!tracker.runs_left) abort();
            memcpy(tracker.runs_left, shared_tally->runs_left, shared_tally->runs_left_used + 1);
            tracker.runs_left_used = shared_tally->runs_left_used;
        }
        munmap(shared_tally, sizeof *shared_tally);
        shared_tally = NULL;
        /* A crashed run is counted among the leaking; its tracker's counts
         * died with it. */
        crashes = zembrix_fail_sweep_crashes();
        if (crashes > 0) {
            printf("%s: %d runs crashed\n", client, crashes);
            failed = 1;
        }
    }
    blocks = blocks_in_headings(tracker.texts);
    refusals = occurrences(tracker.texts, "Wild pointer!\n");
    printf("%s%s: %d runs, %d told of the failure, %d leaking (%ld blocks), %ld releases refused; "
           "the tracker: %d leaking (%ld blocks), %ld releases of blocks not held\n",
           client, planted ? " with a planted leak" : "", tracker.runs, tracker.told, leaking, blocks, refusals,
           tracker.leaking_runs, tracker.leaked_blocks, tracker.refused_releases);
    if (leaking < 0 || leaking - crashes != tracker.leaking_runs || blocks != tracker.leaked_blocks ||
        refusals != tracker.refused_releases)
        failed = 1;
    if (ZembrixCheckAndFree() != 0) {
        printf("%s: blocks were left after the sweep\n", client);
        failed = 1;
    }
#ifdef ZEMBRIX_LOCATED
    failed |= place_check(client, tracker.texts, module, &places);
    if (planted && !strstr(tracker.texts, planted)) {
        printf("%s: no report names the planted leak's place %s\n", client, planted);
        failed = 1;
    }
    if (leaking > 0 && places == 0) {
        printf("%s: leaking runs, but their reports name no place\n", client);
        failed = 1;
    }
#else
    (void)module;
    (void)places;
#endif
    if (planted && leaking <= 0) {
        printf("%s: the planted leak was not found\n", client);
        failed = 1;
    }
    if (failed)
        printf("%s: the tracker's runs that ended with blocks held (run:blocks):%s\n%s: the sweep's texts:\n%s\n",
               client, tracker.runs_left_used ? tracker.runs_left : " none", client, tracker.texts);
    return failed;
}

/* Names the tracking functions to be looked through; every client calls it
 * (with its own adapters' names) before handing over the hooks. */
static void track_through(const char *const *names) {
    static const char *const kTracker[] = {"tracked_malloc", "tracked_realloc", "tracked_free", "tracked_strdup"};
    size_t i;
    for (i = 0; i < sizeof kTracker / sizeof kTracker[0]; ++i)
        if (zembrix_hook_skip(kTracker[i]) != 0) abort();
    for (; names && *names; ++names)
        if (zembrix_hook_skip(*names) != 0) abort();
}

#endif

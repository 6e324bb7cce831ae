/*
 * churn.c - a whole-process allocation workload, one source for every
 * contender, chosen when it is compiled:
 *
 *   CHURN_LIBC      the C library's malloc and free; also the build that runs
 *                   under LeakSanitizer, AddressSanitizer, valgrind, heaptrack
 *   CHURN_MTRACE    the C library with glibc's mtrace() on (set MALLOC_TRACE)
 *   CHURN_BARE      ZembrixBare
 *   CHURN_SITE      ZembrixSite, every call naming its place
 *   CHURN_FLOOR     not a contender: the design's registry steps alone, the
 *                   floor the threaded figures are read against
 *                   (registry_floor.h)
 *   CHURN_MIMALLOC  with any of the above but CHURN_MTRACE: mimalloc underneath
 *                   (the Zembrix builds route their primitives onto it)
 *
 * usage: churn LIVE PAIRS [THREADS]
 *
 * Allocates LIVE blocks, then makes PAIRS replacements - free a random live
 * block, allocate its successor in its place - then releases everything
 * (the Zembrix builds end with ZembrixCheckAndFree, which must find nothing)
 * and prints one line of key=value figures. On THREADS threads each thread
 * churns its own share of the blocks and pairs. Sizes and picks come from
 * workload.h, so every build makes the same requests.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "workload.h"

#if defined(CHURN_MIMALLOC)
#include <mimalloc.h>
#endif

#if defined(CHURN_BARE) || defined(CHURN_SITE)
#include <zembrix.h>
#if defined(CHURN_SITE)
#define ALLOC(n) xz_malloc((n), __FILE__, __LINE__)
#define RELEASE(p) xz_free((p), __FILE__, __LINE__)
#define BUILD "site"
#else
#define ALLOC(n) xz_malloc(n)
#define RELEASE(p) xz_free(p)
#define BUILD "bare"
#endif
#elif defined(CHURN_FLOOR)
#include "registry_floor.h"
#define ALLOC(n) floor_malloc(n)
#define RELEASE(p) floor_free(p)
#define BUILD "floor"
#elif defined(CHURN_MIMALLOC)
#define ALLOC(n) mi_malloc(n)
#define RELEASE(p) mi_free(p)
#define BUILD "mimalloc"
#elif defined(CHURN_LIBC) || defined(CHURN_MTRACE)
#define ALLOC(n) malloc(n)
#define RELEASE(p) free(p)
#if defined(CHURN_MTRACE)
#include <mcheck.h>
#define BUILD "mtrace"
#else
#define BUILD "libc"
#endif
#else
#error "choose a contender: CHURN_LIBC, CHURN_MTRACE, CHURN_BARE or CHURN_SITE"
#endif

struct worker {
    pthread_t thread;
    size_t live;
    size_t pairs;
    uint64_t seed;
};

static pthread_barrier_t g_start;
static pthread_barrier_t g_stop;

static double clock_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void *new_block(uint64_t *rng) {
    char *p = ALLOC(zb_size(zb_next(rng)));
    if (!p) {
        fprintf(stderr, "churn: out of memory\n");
        exit(1);
    }
    p[0] = 1; /* a block the program never touches is not a fair test */
    return p;
}

static void *run(void *arg) {
    struct worker *w = arg;
    uint64_t rng = w->seed;
    void **blocks = malloc(w->live * sizeof *blocks); /* the program's own array, not a contender's block */
    if (!blocks) {
        fprintf(stderr, "churn: out of memory\n");
        exit(1);
    }
    for (size_t i = 0; i < w->live; ++i) blocks[i] = new_block(&rng);

    pthread_barrier_wait(&g_start);
    for (size_t n = 0; n < w->pairs; ++n) {
        void **slot = &blocks[zb_pick(zb_next(&rng), w->live)];
        RELEASE(*slot);
        *slot = new_block(&rng);
    }
    pthread_barrier_wait(&g_stop);

    for (size_t i = 0; i < w->live; ++i) RELEASE(blocks[i]);
    free(blocks);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIVE PAIRS [THREADS]\n", argv[0]);
        return 2;
    }
    const size_t live = strtoull(argv[1], NULL, 10);
    const size_t pairs = strtoull(argv[2], NULL, 10);
    const unsigned threads = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 1u;
    if (live < threads || threads == 0 || threads > 64) {
        fprintf(stderr, "churn: need 1..64 threads and at least one live block each\n");
        return 2;
    }
#if defined(CHURN_MTRACE)
    mtrace();
#endif
#if defined(CHURN_MIMALLOC) && (defined(CHURN_BARE) || defined(CHURN_SITE))
    set_zbx_malloc(mi_malloc);
    set_zbx_calloc(mi_calloc);
    set_zbx_realloc(mi_realloc);
    set_zbx_free(mi_free);
#endif

    struct worker workers[64];
    pthread_barrier_init(&g_start, NULL, threads + 1);
    pthread_barrier_init(&g_stop, NULL, threads + 1);
    for (unsigned t = 0; t < threads; ++t) {
        workers[t].live = live / threads;
        workers[t].pairs = pairs / threads;
        workers[t].seed = ZB_SEED + t;
        if (pthread_create(&workers[t].thread, NULL, run, &workers[t]) != 0) {
            fprintf(stderr, "churn: cannot start a thread\n");
            return 1;
        }
    }
    /* Wall time gives the throughput; the process's CPU time is what a busy
     * machine disturbs least, as long as the process has one thread busy. */
    pthread_barrier_wait(&g_start);
    const double start = clock_ns(CLOCK_MONOTONIC);
    const double start_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    pthread_barrier_wait(&g_stop);
    const double elapsed = clock_ns(CLOCK_MONOTONIC) - start;
    const double cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start_cpu;
    for (unsigned t = 0; t < threads; ++t) pthread_join(workers[t].thread, NULL);

    long leaked = 0;
#if defined(CHURN_BARE) || defined(CHURN_SITE)
    leaked = ZembrixCheckAndFree();
#endif
#if defined(CHURN_MTRACE)
    muntrace();
#endif
    const double done = (double)(pairs / threads) * threads;
    printf("build=%s live=%zu pairs=%.0f threads=%u ns_per_pair=%.1f cpu_ns_per_pair=%.1f pairs_per_sec=%.0f "
           "leaked=%ld\n",
           BUILD, live, done, threads, elapsed / done, cpu / done, done / (elapsed * 1e-9), leaked);
    return leaked == 0 ? 0 : 1;
}

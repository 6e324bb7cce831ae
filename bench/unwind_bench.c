/*
 * unwind_bench.c - the unwinders of unwinders.h side by side: the CPU time
 * of one capture of 16 frames (and of 1) at the bottom of a call chain 20,
 * 30 and 60 frames deep, every candidate once per round, rounds alternating,
 * and the medians over the rounds with their ratio to the C library's
 * backtrace. Also, at the same depth, a malloc/free pair and the hashing
 * and table lookup of a 16-word stack, for scale.
 *
 * usage: unwind_bench [ROUNDS [CALLS]]   (defaults 15 and 20000)
 *
 * Before measuring, it checks that the candidates agree, frame for frame,
 * at every depth (this chain is built with frame pointers, so all four
 * should) and says so.
 */
#include "stack_table.h"
#include "unwinders.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { EXTRA_MALLOC = UNWINDER_COUNT, EXTRA_FNV, EXTRA_MX, EXTRA_LOOKUP, CONTENDERS };
static const char *const kExtras[] = {"malloc+free", "hash fnv", "hash mx", "hash mx+lookup"};

struct config {
    int depth, max;
};
static const struct config kConfigs[] = {{20, 16}, {30, 16}, {60, 16}, {20, 1}, {60, 1}};
enum { CONFIGS = sizeof kConfigs / sizeof kConfigs[0], MAX_ROUNDS = 101 };

static double cpu_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static struct stack_table g_table;
static volatile uintptr_t g_sink;

struct job {
    int contender, max;
    long calls;
    double ns;            /* per call */
    void *frames[UNWINDER_COUNT][64];
    int counts[UNWINDER_COUNT];
};

static void run_bottom(struct job *job) {
    void *frames[64];
    long i;
    double start;
    uintptr_t sum = 0;
    if (job->calls == 0) { /* the agreement check */
        int u;
        for (u = 0; u < UNWINDER_COUNT; ++u) job->counts[u] = unwinders[u](job->frames[u], job->max, 0);
        return;
    }
    start = cpu_ns();
    if (job->contender < UNWINDER_COUNT) {
        const capture_fn capture = unwinders[job->contender];
        for (i = 0; i < job->calls; ++i) sum += (uintptr_t)capture(frames, job->max, 0);
    } else if (job->contender == EXTRA_MALLOC) {
        for (i = 0; i < job->calls; ++i) {
            void *block = malloc(64);
            sum += (uintptr_t)block;
            free(block);
        }
    } else {
        /* A fixed stack with its innermost word varied over 64 values: as
         * many distinct stacks as a workload's calling places, hit again
         * and again. */
        const int count = capture_libc(frames, STACK_WORDS, 0);
        for (i = 0; i < job->calls; ++i) {
            frames[0] = (void *)(uintptr_t)(0x400000 + (i & 63) * 16);
            if (job->contender == EXTRA_FNV)
                sum += stack_hash_fnv(frames, count);
            else if (job->contender == EXTRA_MX)
                sum += stack_hash_mx(frames, count);
            else
                sum += (uintptr_t)stack_find(&g_table, frames, count, stack_hash_mx(frames, count));
        }
    }
    job->ns = (cpu_ns() - start) / (double)job->calls;
    g_sink += sum;
}

/* One frame per level, kept from inlining and tail calls. */
__attribute__((noinline, optimize("no-optimize-sibling-calls"))) static void chain(int depth, struct job *job) {
    if (depth <= 1)
        run_bottom(job);
    else
        chain(depth - 1, job);
    __asm__ volatile("" ::: "memory");
}

static int compare_double(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}
static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof values[0], compare_double);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static const char *contender_name(int c) { return c < UNWINDER_COUNT ? unwinder_names[c] : kExtras[c - UNWINDER_COUNT]; }

int main(int argc, char **argv) {
    static double runs[CONFIGS][CONTENDERS][MAX_ROUNDS];
    const int rounds = argc > 1 ? atoi(argv[1]) : 15;
    const long calls = argc > 2 ? strtol(argv[2], NULL, 10) : 20000;
    static struct job job;
    int round, k, c, disagree = 0;
    if (rounds < 1 || rounds > MAX_ROUNDS || calls < 1) {
        fprintf(stderr, "usage: unwind_bench [ROUNDS (1-%d) [CALLS]]\n", MAX_ROUNDS);
        return 2;
    }
    if (unwinders_init() != 0) return 1;

    /* The candidates agree on a chain with frame pointers, up to the top
     * (64 frames: the chain, main and the C library's start). */
    for (k = 0; k < CONFIGS; ++k) {
        int u, i;
        memset(&job, 0, sizeof job);
        job.max = 64;
        chain(kConfigs[k].depth, &job);
        for (u = 1; u < UNWINDER_COUNT; ++u) {
            const int shorter = job.counts[u] < job.counts[0] ? job.counts[u] : job.counts[0];
            for (i = 0; i < shorter && job.frames[u][i] == job.frames[0][i]; ++i) {
            }
            if (i < shorter || job.counts[u] != job.counts[0]) {
                printf("depth %d: %s gave %d frames, libc %d, the same up to frame %d\n", kConfigs[k].depth,
                       unwinder_names[u], job.counts[u], job.counts[0], i);
                if (i < shorter) disagree = 1;
            }
        }
    }
    printf("agreement: %s\n", disagree ? "NO: a candidate gave another frame (above)"
                                        : "every candidate's frames are libc's, or the first of them (above)");

    for (round = 0; round < rounds; ++round)
        for (k = 0; k < CONFIGS; ++k)
            for (c = 0; c < CONTENDERS; ++c) {
                if (kConfigs[k].max == 1 && c >= UNWINDER_COUNT && c != EXTRA_MALLOC) continue;
                memset(&job, 0, sizeof job);
                job.contender = c;
                job.max = kConfigs[k].max;
                job.calls = calls;
                chain(kConfigs[k].depth, &job);
                runs[k][c][round] = job.ns;
            }

    printf("%-16s", "ns per call");
    for (k = 0; k < CONFIGS; ++k) printf("  d%-2d n%-2d       ", kConfigs[k].depth, kConfigs[k].max);
    printf("\n");
    for (c = 0; c < CONTENDERS; ++c) {
        printf("%-16s", contender_name(c));
        for (k = 0; k < CONFIGS; ++k) {
            if (kConfigs[k].max == 1 && c >= UNWINDER_COUNT && c != EXTRA_MALLOC) {
                printf("  %-15s", "-");
                continue;
            }
            {
                const double value = median(runs[k][c], rounds);
                double reference = 0;
                static double copy[MAX_ROUNDS];
                memcpy(copy, runs[k][UNWINDER_LIBC], sizeof copy);
                reference = median(copy, rounds);
                printf("  %7.1f %6.3fx", value, value / reference);
            }
        }
        printf("\n");
    }
    printf("(medians of %d rounds of %ld calls; ratios to libc's backtrace at the same depth and count)\n", rounds,
           calls);
    return 0;
}

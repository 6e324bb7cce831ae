/* What an isolated fault sweep costs per run against one in this process:
 * the same body of 20 allocations swept both ways, the two alternating,
 * each timed as a whole sweep (21 runs) and divided by its runs; the medians
 * of the rounds are printed.
 *     zembrix_sweep_isolation [ROUNDS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

enum { kBlocks = 20, kRuns = kBlocks + 1 };

static void body(void *ctx) {
    void *blocks[kBlocks];
    int i, made = 0;
    (void)ctx;
    for (i = 0; i < kBlocks; ++i) {
        blocks[i] = XZ_MALLOC(64);
        if (!blocks[i]) break;
        ++made;
    }
    for (i = 0; i < made; ++i) XZ_FREE(blocks[i]);
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 31;
    double *here = (double *)malloc(sizeof(double) * (size_t)rounds);
    double *isolated = (double *)malloc(sizeof(double) * (size_t)rounds);
    int r;
    if (!here || !isolated || rounds < 1) return 2;
    for (r = 0; r < rounds; ++r) {
        double start = now_us();
        if (zembrix_fail_sweep(body, 0, 100) != 0) return 1;
        here[r] = (now_us() - start) / kRuns;
        start = now_us();
        if (zembrix_fail_sweep_isolated(body, 0, 100) != 0) return 1;
        isolated[r] = (now_us() - start) / kRuns;
    }
    qsort(here, (size_t)rounds, sizeof *here, by_value);
    qsort(isolated, (size_t)rounds, sizeof *isolated, by_value);
    printf("per run, median of %d rounds: in process %.1f us, isolated %.1f us (%.0fx)\n", rounds, here[rounds / 2],
           isolated[rounds / 2], isolated[rounds / 2] / here[rounds / 2]);
    free(here);
    free(isolated);
    return 0;
}

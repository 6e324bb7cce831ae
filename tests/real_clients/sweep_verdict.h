/* What every real-library sweep prints and how it is judged: the program
 * fails unless the sweep finished and found exactly the leaking runs its
 * harness expects (each such run explained where the harness says it). */
#ifndef ZEMBRIX_SWEEP_VERDICT_H
#define ZEMBRIX_SWEEP_VERDICT_H

#include <stdio.h>

#include <zembrix/faults.h>

/* The body's runs, and those in which the library told the body of the
 * failure (an out-of-memory code or error): the others absorbed it. */
static int sweep_runs, sweep_told;

static int sweep_verdict(const char *client, void (*body)(void *), void *ctx, int max_runs, int expected) {
    int leaking;
    sweep_runs = sweep_told = 0;
    leaking = zembrix_fail_sweep(body, ctx, max_runs);
    printf("%s: %d runs (one per allocation, and a last with none failed), %d told of the failure, "
           "%d leaking, %d expected\n",
           client, sweep_runs, sweep_told, leaking, expected);
    if (ZembrixCheckAndFree() != 0) {
        printf("%s: blocks were left after the sweep\n", client);
        return 1;
    }
    return leaking == expected ? 0 : 1;
}

#endif

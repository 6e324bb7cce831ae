/* The fault sweep of the stale-pattern probes, in a C source file of its
 * own: its matches reach the process's tally through a definition of its
 * own, which the linker must fold into the one the other file's collector
 * judges by. */
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>

#include "stale_sweep.h"

static void loses_the_first_block(void *ctx) {
    void *first = XZ_MALLOC(8); /* stale: swept leak */
    void *second;
    (void)ctx;
    if (!first) return;
    second = XZ_MALLOC(16);
    if (!second) return;
    XZ_FREE(second);
    XZ_FREE(first);
}

int stale_sweep(void) { return zembrix_fail_sweep(loses_the_first_block, (void *)0, 10); }

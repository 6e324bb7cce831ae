/* The at-exit check and a fault sweep in one C program, the sweep in a
 * source file of its own (stale_sweep.c).
 *   stale_at_exit_probe both|sweep|at-exit
 * both: arms the check, runs the sweep and keeps a block; sweep: runs the
 * sweep alone, the check left unarmed; at-exit: arms the check and keeps a
 * block. Prints what the sweep gave back. check_stale_run.cmake runs it
 * with suppression files and reads the output. */
#include <stdio.h>
#include <string.h>

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

#include "stale_sweep.h"

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    const int arm = strcmp(mode, "sweep") != 0;
    if (arm && zembrix_check_at_exit(3) != 0) return 2;
    /* The sweep first: its first check would release a block kept before. */
    if (strcmp(mode, "at-exit") != 0) printf("sweep gave back %d\n", stale_sweep());
    if (arm && !XZ_MALLOC(40)) return 2; /* stale: at-exit leak */
    return 0;
}

/* The at-exit check and a fault sweep in one C program, the sweep in a
 * source file of its own (stale_sweep.c).
 *   stale_at_exit_probe both|sweep|sweep-fork|at-exit
 * both: arms the check, runs the sweep and keeps a block; sweep: runs the
 * sweep alone, the check left unarmed; sweep-fork (POSIX): as sweep, then
 * forks a child that ends with exit(0) (the verdict is the parent's, said
 * once); at-exit: arms the check and keeps a block. Prints what the sweep
 * gave back. check_stale_run.cmake runs it with suppression files and
 * reads the output. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#  include <sys/types.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <zembrix/calls.h>
#include <zembrix/check_at_exit.h>

#include "stale_sweep.h"

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    const int arm = strncmp(mode, "sweep", 5) != 0;
    if (arm && zembrix_check_at_exit(3) != 0) return 2;
    /* The sweep first: its first check would release a block kept before. */
    if (strcmp(mode, "at-exit") != 0) printf("sweep gave back %d\n", stale_sweep());
#if !defined(_WIN32)
    if (strcmp(mode, "sweep-fork") == 0) {
        pid_t child;
        int status = 0;
        fflush(stdout);
        child = fork();
        if (child == 0) exit(0);
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 5;
    }
#endif
    if (arm && !XZ_MALLOC(40)) return 2; /* stale: at-exit leak */
    return 0;
}

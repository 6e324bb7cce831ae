/*
 * zembrix/check_at_exit.h - a leak fails the process.
 *
 *   int main(void) {
 *       zembrix_check_at_exit(3);   // once, early
 *       ...
 *   }
 *
 * zembrix_check_at_exit(status) registers an exit handler that runs
 * ZembrixCheckAndFree when the process ends normally (return from main or
 * exit). When the check released any block it writes one line to standard
 * error, flushes every standard stream and ends the process at once with
 * `status`, whatever status the process was ending with; exit handlers
 * registered before this one do not run then. A clean check changes
 * nothing. Calling it again only changes the status. Gives back 0, or
 * non-zero when the handler could not be registered.
 *
 * The check releases every block still registered, so no handler that runs
 * after it (or library destructor) may still use a Zembrix block.
 */
#ifndef ZEMBRIX_CHECK_AT_EXIT_H
#define ZEMBRIX_CHECK_AT_EXIT_H

#include <stdio.h>
#include <stdlib.h>

#include <zembrix.h>

/* The status to end with, and whether the handler is registered, per
 * translation unit: the handler registered is this unit's own. */
static inline int *zembrix_at_exit_state_(void) {
    static int state[2] = {1, 0}; /* status, registered */
    return state;
}

static inline void zembrix_at_exit_handler_(void) {
    int released = ZembrixCheckAndFree();
    if (released > 0) {
        int status = zembrix_at_exit_state_()[0];
        fprintf(stderr, "Zembrix: %d block%s still allocated at exit; exit status %d\n",
                released, released == 1 ? " was" : "s were", status);
        fflush(NULL);
        /* exit() may not be called again from an exit handler. */
        _Exit(status);
    }
}

static inline int zembrix_check_at_exit(int status) {
    int *state = zembrix_at_exit_state_();
    state[0] = status;
    if (state[1]) return 0;
    if (atexit(zembrix_at_exit_handler_) != 0) return -1;
    state[1] = 1;
    return 0;
}

#endif /* ZEMBRIX_CHECK_AT_EXIT_H */

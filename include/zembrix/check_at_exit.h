/*
 * zembrix/check_at_exit.h - a leak or a refused release fails the process.
 *
 *   int main(void) {
 *       zembrix_check_at_exit(3);   // once, early
 *       ...
 *   }
 *
 * zembrix_check_at_exit(status) registers an exit handler that runs
 * ZembrixCheckAndFree when the process ends normally (return from main or
 * exit), and sets a warn procedure that counts the releases the library
 * refuses (a pointer released twice, one it never handed out, a null
 * block) and passes every warning on to standard error, as the library's
 * default does. When the check released any block, or any release was
 * refused, the handler writes a line for each to standard error, flushes
 * every standard stream and ends the process at once with `status`,
 * whatever status the process was ending with; exit handlers registered
 * before this one do not run then. A clean run changes nothing. Calling it
 * again only changes the status. Gives back 0, or non-zero when the handler
 * could not be registered.
 *
 * zembrix_check_at_exit_warnings(warn, fail) names the procedure the
 * warnings are passed on to (NULL: standard error) and whether a refused
 * release fails the process (0: warnings alone, as before this helper
 * counted them). Call it instead of SetZembrixWarnProc: a warn procedure
 * set directly replaces the counting one, and refusals are then not seen.
 * Helpers that set a warn procedure of their own after their checks (the
 * fault sweep, the GoogleTest listener) should be given
 * zembrix_at_exit_warn, the counting procedure, from the same source file
 * (the count is that file's).
 *
 * The check releases every block still registered, so no handler that runs
 * after it (or library destructor) may still use a Zembrix block.
 */
#ifndef ZEMBRIX_CHECK_AT_EXIT_H
#define ZEMBRIX_CHECK_AT_EXIT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zembrix.h>

#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_AT_EXIT_COUNT_(word) ((void)__atomic_fetch_add(&(word), 1, __ATOMIC_RELAXED))
#  define ZEMBRIX_AT_EXIT_READ_(word) __atomic_load_n(&(word), __ATOMIC_RELAXED)
#elif defined(_MSC_VER)
#  include <intrin.h>
#  define ZEMBRIX_AT_EXIT_COUNT_(word) ((void)_InterlockedIncrement(&(word)))
#  define ZEMBRIX_AT_EXIT_READ_(word) _InterlockedCompareExchange(&(word), 0, 0)
#else
#  error "zembrix/check_at_exit.h needs GCC, Clang or MSVC atomics"
#endif

/* Per translation unit: the handler and warn procedure registered are this
 * unit's own. */
struct zembrix_at_exit_state_ {
    int status;
    int registered;
    int fail_on_warnings;
    WarnProc forward;        /* NULL: standard error */
    volatile long refusals;  /* counted on whichever thread warns */
};

static inline struct zembrix_at_exit_state_ *zembrix_at_exit_state_(void) {
    static struct zembrix_at_exit_state_ state = {1, 0, 1, 0, 0};
    return &state;
}

static inline void zembrix_at_exit_warn(const char *text) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    if (strncmp(text, "Wild pointer!\n", 14) == 0 || strncmp(text, "Attempt to free Null pointer", 28) == 0) {
        ZEMBRIX_AT_EXIT_COUNT_(state->refusals);
    }
    if (state->forward) state->forward(text);
    else fputs(text, stderr);
}

static inline void zembrix_at_exit_handler_(void) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    int released = ZembrixCheckAndFree();
    long refused = state->fail_on_warnings ? ZEMBRIX_AT_EXIT_READ_(state->refusals) : 0;
    if (released > 0) {
        fprintf(stderr, "Zembrix: %d block%s still allocated at exit; exit status %d\n", released,
                released == 1 ? " was" : "s were", state->status);
    }
    if (refused > 0) {
        fprintf(stderr, "Zembrix: %ld release%s refused during the run; exit status %d\n", refused,
                refused == 1 ? " was" : "s were", state->status);
    }
    if (released > 0 || refused > 0) {
        fflush(NULL);
        /* exit() may not be called again from an exit handler. */
        _Exit(state->status);
    }
}

static inline void zembrix_check_at_exit_warnings(WarnProc warn, int fail) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    state->forward = warn;
    state->fail_on_warnings = fail;
    SetZembrixWarnProc(fail ? zembrix_at_exit_warn : warn);
}

static inline int zembrix_check_at_exit(int status) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    state->status = status;
    if (state->registered) return 0;
    if (atexit(zembrix_at_exit_handler_) != 0) return -1;
    state->registered = 1;
    if (state->fail_on_warnings) SetZembrixWarnProc(zembrix_at_exit_warn);
    return 0;
}

#endif /* ZEMBRIX_CHECK_AT_EXIT_H */

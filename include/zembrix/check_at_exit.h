/*
 * zembrix/check_at_exit.h - a leak or a refused release fails the process.
 * How to arm it, what it prints, static objects and streams:
 * docs/unit-tests.md ("A leak fails the process").
 *
 * Gives (C, C++):
 *   zembrix_check_at_exit(status)   arms a handler that runs
 *       ZembrixCheckAndFree when the process ends normally; when the check
 *       released a block or a release was refused, it writes a line for
 *       each, flushes the standard streams and ends the process at once
 *       with `status`. Again: only the status changes. Gives back 0, or
 *       non-zero when the handler could not be registered.
 *   zembrix_check_at_exit_warnings(warn, fail)   the procedure warnings are
 *       passed on to (NULL: standard error) and whether a refusal fails the
 *       process (0: warnings alone). Use it in place of SetZembrixWarnProc.
 *   zembrix_at_exit_warn   the counting warn procedure, to hand a helper
 *       that sets its own after its checks (the sweep, the listener), from
 *       the same source file.
 *   Reads ZEMBRIX_REPORT_DIR (PROGRAM.PID.INSTANCE.at-exit.json, a clean
 *   run too) and ZEMBRIX_SUPPRESSIONS (docs/unit-tests.md).
 *
 * Guarantees:
 *   - The check runs after static objects' destructors: the handler is
 *     registered before any static object is built (GCC, Clang: a
 *     constructor of priority 101; MSVC: an initialiser ahead of the C++
 *     ones) and acts only once armed. Where neither is offered, it is
 *     registered when armed.
 *   - A clean run changes nothing. Exit handlers registered before this one
 *     do not run when it fails the process.
 *   - State per source file: each that includes the header has its own
 *     handler, status, count and warn procedure; only an armed one acts. A
 *     C file's handler flushes C's streams only; a C++ file's flushes
 *     std::cout, std::cerr, std::clog and the wide ones too.
 *   - Fork: the check is the arming process's. A child forked without exec
 *     that ends normally checks nothing and writes nothing; a GoogleTest
 *     death test's re-run child, where the listener is added, neither.
 *   - exit called inside a warn procedure the counting one passed a warning
 *     to: no check (it would wait for the library's lock); one line, then
 *     the status, even where refusals are warnings alone.
 *   - Threads: every procedure here, on any thread at any time.
 *   - Memory: from the C library, bounded by sites: the first
 *     ZEMBRIX_COLLECT_LINES_KEPT (100) detail lines kept, the rest folded
 *     into their sites, the ten largest sites by bytes shown.
 *   - Left set: the counting warn procedure. The host's log procedure is
 *     not handed the report: the handler takes it while it checks.
 *   - An unwritable report, an unreadable suppression file or a malformed
 *     line: said on standard error, then `status` (1 where it is 0).
 *
 * Limits:
 *   - Not seen: blocks of statics destroyed after the handler (shared
 *     libraries loaded before the program started, or unloaded after the
 *     check), and blocks of threads still running after main returns.
 *   - Out of reach: a warn procedure set with SetZembrixWarnProc, or one
 *     that calls exit before passing the warning on, or a log procedure
 *     that calls exit: the check then hangs. A warn procedure left by
 *     longjmp or an exception leaves its thread marked as inside one.
 *   - The check releases every block: nothing after it may use one.
 */
#ifndef ZEMBRIX_CHECK_AT_EXIT_H
#define ZEMBRIX_CHECK_AT_EXIT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __cplusplus
#  include <iostream>
#endif

#include <zembrix.h>
#include <zembrix/detail/collect.h>

/* Words shared between threads: the count, the status and the flags, and
 * the procedure warnings are passed on to (zembrix/detail/sync.h). */
#include <zembrix/detail/sync.h>
#include <zembrix/detail/fork_lock.h>

/* A word of each thread's own: whether it is inside a warn procedure. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define ZEMBRIX_AT_EXIT_THREAD_ thread_local
#elif defined(_MSC_VER)
#  define ZEMBRIX_AT_EXIT_THREAD_ __declspec(thread)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ZEMBRIX_AT_EXIT_THREAD_ _Thread_local
#else
#  define ZEMBRIX_AT_EXIT_THREAD_ __thread
#endif

/* Per translation unit: the handler and warn procedure registered are this
 * unit's own. */
struct zembrix_at_exit_state_ {
    volatile long status;
    volatile long registered; /* the handler is (being) registered */
    volatile long armed;      /* the handler acts */
    volatile long fail_on_warnings;
    volatile zembrix_sync_proc forward; /* a WarnProc; NULL: standard error */
    volatile long refusals;             /* counted on whichever thread warns */
    volatile long owner;                /* the process that armed it */
};

static inline struct zembrix_at_exit_state_ *zembrix_at_exit_state_(void) {
    static struct zembrix_at_exit_state_ state = {1, 0, 0, 1, 0, 0, 0};
    return &state;
}

/* The handler's check, read under `lock` (its procedures may be called on
 * any thread while it runs); all zero before. */
struct zembrix_at_exit_check_ {
    zembrix_fork_lock lock;
    int collecting;
    int started;       /* the report's start came */
    char totals[1024]; /* the library's summary */
    zembrix_collect collect;
    zembrix_sites_refused refused; /* every refusal, by kind and place, for the report */
};

static inline struct zembrix_at_exit_check_ *zembrix_at_exit_check_(void) {
    static struct zembrix_at_exit_check_ check;
    return &check;
}

/* Held across every fork too, inside the library's lock and outside the
 * tally's: the collectors' handlers go in first, and all of them at load
 * (zembrix/detail/fork_lock.h). */
ZEMBRIX_FORK_LOCK_HANDLERS(static inline, zembrix_at_exit_own, zembrix_at_exit_check_()->lock)
static inline void zembrix_at_exit_watch_forks_(void) {
    zembrix_collect_watch_forks();
    zembrix_at_exit_own_watch_forks();
}
ZEMBRIX_FORK_LOCK_AT_LOAD(zembrix_at_exit, zembrix_at_exit_watch_forks_)

static inline void zembrix_at_exit_lock_(struct zembrix_at_exit_check_ *state) {
    zembrix_at_exit_watch_forks_();
    zembrix_fork_lock_take(&state->lock);
}
static inline void zembrix_at_exit_unlock_(struct zembrix_at_exit_check_ *state) {
    zembrix_fork_lock_give(&state->lock);
}

/* How deep this thread is in warn procedures the counting one called. */
static inline int *zembrix_at_exit_inside_(void) {
    static ZEMBRIX_AT_EXIT_THREAD_ int depth = 0;
    return &depth;
}

static inline void zembrix_at_exit_warn(const char *text) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    WarnProc forward = (WarnProc)zembrix_sync_load_proc(&state->forward);
    int *inside = zembrix_at_exit_inside_();
    if (zembrix_protocol_refusal_kind(text) >= 0) {
        /* A refusal never comes under the library's lock, so the check's
         * lock is free to take here. */
        struct zembrix_at_exit_check_ *check = zembrix_at_exit_check_();
        (void)zembrix_sync_add_long_relaxed(&state->refusals, 1);
        zembrix_at_exit_lock_(check);
        (void)zembrix_sites_refused_add(&check->refused, text, "during the run", (const char *)0);
        zembrix_at_exit_unlock_(check);
    }
    if (forward) {
        /* A procedure that calls exit never comes back: the mark stays,
         * and the handler sees it. */
        ++*inside;
        forward(text);
        --*inside;
    } else {
        fputs(text, stderr);
    }
}

static inline void zembrix_at_exit_flush_(void) {
#ifdef __cplusplus
    /* Unsynced from C's (sync_with_stdio(false)), the C++ streams keep
     * buffers of their own that fflush does not reach. */
    std::cout.flush();
    std::clog.flush();
    std::cerr.flush();
    std::wcout.flush();
    std::wclog.flush();
    std::wcerr.flush();
#endif
    fflush(NULL);
}

/* The warn and log procedure while the handler checks. A refusal, and
 * whatever is no part of the report, is passed on at once, as before. */
static inline void zembrix_at_exit_collect_(const char *text) {
    struct zembrix_at_exit_check_ *state = zembrix_at_exit_check_();
    int kind = ZEMBRIX_COLLECT_OTHER;
    zembrix_at_exit_lock_(state);
    if (state->collecting) {
        kind = zembrix_collect_text(&state->collect, text);
        if (kind == ZEMBRIX_COLLECT_START) state->started = 1;
        if (kind == ZEMBRIX_COLLECT_SUMMARY) {
            strncpy(state->totals, text, sizeof state->totals - 1);
            state->totals[sizeof state->totals - 1] = '\0';
        }
    }
    zembrix_at_exit_unlock_(state);
    if (kind == ZEMBRIX_COLLECT_OTHER || kind == ZEMBRIX_COLLECT_REFUSAL) zembrix_at_exit_warn(text);
}

/* 1 where `status` would end the process as a success. */
static inline int zembrix_at_exit_failing_(int status) { return status != 0 ? status : 1; }

static inline void zembrix_at_exit_handler_(void) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    struct zembrix_at_exit_check_ *check = zembrix_at_exit_check_();
    zembrix_collect *c = &check->collect;
    zembrix_sites_suppressions suppressions;
    int status, released, loaded, failed = 0;
    long refused;
    unsigned long long failing = 0;
    char error[1024];
    const char *dir;
    if (!zembrix_sync_load_long(&state->armed)) return;
    /* A child forked without exec runs its parent's exit handlers over a
     * copy of its parent's blocks: they are not its leaks to report, nor
     * its report to write. */
    if (zembrix_sync_load_long(&state->owner) != zembrix_sites_pid()) return;
    /* Nor in a death test's child the program was run again for
     * (zembrix/gtest.h says so). */
    if (zembrix_sync_load_long(&zembrix_tally_one_.death_test_child)) return;
    status = (int)zembrix_sync_load_long(&state->status);
    if (*zembrix_at_exit_inside_() > 0) {
        /* The library may be holding its lock around the call that exited
         * (its check's report): a check now could never start. */
        fprintf(stderr, "Zembrix: exit was called inside a warn procedure; no leak check at exit; exit status %d\n",
                status);
        zembrix_at_exit_flush_();
        _Exit(status);
    }
    loaded = zembrix_collect_suppressions(&suppressions, error, sizeof error);
    if (loaded < 0) {
        fprintf(stderr, "Zembrix: %s; exit status %d\n", error, zembrix_at_exit_failing_(status));
        failed = 1;
    }

    zembrix_at_exit_lock_(check);
    zembrix_collect_begin(c, (zembrix_sites *)0, "at exit", (const char *)0);
    check->collecting = 1;
    zembrix_at_exit_unlock_(check);
    SetZembrixWarnProc(zembrix_at_exit_collect_);
    SetZembrixLogProc((LogProc)0);
    released = ZembrixCheckAndFree();
    SetZembrixWarnProc(zembrix_at_exit_warn);
    zembrix_at_exit_lock_(check);
    check->collecting = 0;
    zembrix_at_exit_unlock_(check);
    /* Nothing collects any more: the collection is this thread's. */
    zembrix_collect_end(c, released);
    if (released > 0) failing = zembrix_collect_unsuppressed(c, loaded == 1 ? &suppressions : 0);
    refused = zembrix_sync_load_long(&state->fail_on_warnings) ? zembrix_sync_load_long(&state->refusals) : 0;

    if (check->started) zembrix_at_exit_warn(ZEMBRIX_PROTOCOL_START);
    if (c->kept) {
        /* One text a line, as the library wrote them. */
        char *line = c->kept, *end;
        while ((end = strchr(line, '\n')) != (char *)0) {
            const char keep = end[1];
            end[1] = '\0';
            zembrix_at_exit_warn(line);
            end[1] = keep;
            line = end + 1;
        }
    }
    if (c->lines_folded > 0) {
        fprintf(stderr, "(%lu more detail line%s folded into their sites)\n", c->lines_folded,
                c->lines_folded == 1 ? "" : "s");
    }
    if (check->totals[0]) zembrix_at_exit_warn(check->totals);
    if (released > 0 && failing > 0) {
        fprintf(stderr, "Zembrix: %d block%s still allocated at exit; exit status %d\n", released,
                released == 1 ? " was" : "s were", status);
    }
    if (refused > 0) {
        fprintf(stderr, "Zembrix: %ld release%s refused during the run; exit status %d\n", refused,
                refused == 1 ? " was" : "s were", status);
    }
    if (released > 0) {
        char *summary = (c->lines_kept + c->lines_folded > 0 || failing < (unsigned long long)released)
                            ? zembrix_collect_summary(c)
                            : (char *)0;
        const size_t length = zembrix_collect_suppressed(c, (char *)0, 0);
        if (summary) fputs(summary, stderr);
        (free)(summary);
        if (length > 0) {
            char *lines = (char *)(malloc)(length + 1);
            if (failing == 0) {
                fprintf(stderr, "Zembrix: %d block%s still allocated at exit, every one suppressed:\n", released,
                        released == 1 ? " was" : "s were");
            } else {
                fputs("Suppressed:\n", stderr);
            }
            if (lines) {
                zembrix_collect_suppressed(c, lines, length + 1);
                fputs(lines, stderr);
            }
            (free)(lines);
        }
    }
    /* Runs last: every other collector has added its matches. */
    zembrix_tally_say_stale(stderr);
    dir = zembrix_collect_report_dir();
    if (dir) {
        zembrix_sites_info info;
        int written;
        zembrix_at_exit_lock_(check);
        info = zembrix_collect_info("at-exit", loaded == 1 ? &suppressions : 0,
                                    (unsigned long)zembrix_sync_load_long(&state->refusals));
        info.refused = &check->refused;
        written = zembrix_sites_write_report_dir(dir, &c->check, &info, error, sizeof error);
        zembrix_at_exit_unlock_(check);
        if (written != 0) {
            fprintf(stderr, "Zembrix: the report could not be written: %s; exit status %d\n", error,
                    zembrix_at_exit_failing_(status));
            failed = 1;
        }
    }
    zembrix_collect_finish(c);
    zembrix_sites_free_suppressions(&suppressions);
    if (failed || failing > 0 || refused > 0) {
        zembrix_at_exit_flush_();
        /* exit() may not be called again from an exit handler. */
        _Exit(failed ? zembrix_at_exit_failing_(status) : status);
    }
}

/* 0 once the handler is registered (by this call or an earlier one). */
static inline int zembrix_at_exit_register_(void) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    if (zembrix_sync_exchange_long(&state->registered, 1L) != 0) return 0;
    if (atexit(zembrix_at_exit_handler_) == 0) return 0;
    zembrix_sync_store_long(&state->registered, 0L);
    return -1;
}

/* Registered before the program's static objects are constructed, the
 * handler runs after their destructors: exit handlers and static
 * destructors run in the reverse order of their registration. */
#if defined(__GNUC__) || defined(__clang__)
static void zembrix_at_exit_early_(void) __attribute__((constructor(101)));
static void zembrix_at_exit_early_(void) { (void)zembrix_at_exit_register_(); }
#  define ZEMBRIX_AT_EXIT_KEEP_EARLY_() ((void)0)
#elif defined(_MSC_VER)
/* .CRT$XCT sorts before .CRT$XCU, where the C++ initialisers go; the C
 * runtime runs both, for C programs too. */
#  pragma section(".CRT$XCT", read)
static void __cdecl zembrix_at_exit_early_(void) { (void)zembrix_at_exit_register_(); }
__declspec(allocate(".CRT$XCT")) static void(__cdecl *volatile zembrix_at_exit_early_entry_)(void) =
    zembrix_at_exit_early_;
/* Read where the check is armed, so that the entry is not left out of the
 * program as unused. */
#  define ZEMBRIX_AT_EXIT_KEEP_EARLY_() ((void)zembrix_at_exit_early_entry_)
#endif

static inline void zembrix_check_at_exit_warnings(WarnProc warn, int fail) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    zembrix_sync_store_proc(&state->forward, (zembrix_sync_proc)warn);
    zembrix_sync_store_long(&state->fail_on_warnings, fail ? 1L : 0L);
    /* Counting even when refusals are warnings alone: the count is then
     * not read, but the warnings pass through the procedure that marks the
     * thread as inside a warn procedure. */
    SetZembrixWarnProc(zembrix_at_exit_warn);
}

static inline int zembrix_check_at_exit(int status) {
    struct zembrix_at_exit_state_ *state = zembrix_at_exit_state_();
    ZEMBRIX_AT_EXIT_KEEP_EARLY_();
    zembrix_sync_store_long(&state->status, (long)status);
    zembrix_sync_store_long(&state->owner, zembrix_sites_pid());
    if (zembrix_at_exit_register_() != 0) return -1;
    if (zembrix_sync_exchange_long(&state->armed, 1L) == 0) SetZembrixWarnProc(zembrix_at_exit_warn);
    zembrix_tally_leave_to_at_exit();
    return 0;
}

#endif /* ZEMBRIX_CHECK_AT_EXIT_H */

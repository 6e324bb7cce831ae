/*
 * zembrix/detail/collect/tally.h - the process's tally of suppression patterns:
 * for each pattern every collector loaded, the blocks any collector's
 * checks matched. Included by zembrix/detail/collect.h only.
 *
 * A pattern is stale only when nothing in the whole process matched it:
 * the fault sweep's leaks never reach the GoogleTest listener, and the
 * listener's never reach the sweep, so neither can judge alone. So there
 * is one tally per process, whichever translation units include the
 * collectors: a weak definition (ELF, Mach-O) or a selectany one (Windows)
 * that the linker folds into one object. On ELF it is exported whatever
 * the visibility a shared object is built with (-fvisibility=hidden), so
 * the dynamic linker binds every shared object's copy, those loaded with
 * dlopen too, to the first one in the global scope: the program's and the
 * libraries it is linked with, then those loaded with RTLD_GLOBAL. An
 * executable exports its own only where a shared library it is linked
 * with includes the collectors too, or it is linked with -rdynamic:
 * otherwise its collectors keep a tally apart from a dlopen'ed library's.
 * Nor do two libraries loaded with RTLD_LOCAL share one where the global
 * scope holds none: each keeps its own, and says its own verdict. A Windows DLL with its own copy of the
 * headers keeps its own tally: Windows merges no data across modules.
 *
 * Each collector adds its matches after each check; the verdict is said
 * once, when the process ends: by the armed at-exit check, which runs last,
 * or else by an exit handler the first collector to load the file
 * registered. Where ZEMBRIX_REPORT_DIR is set the process is one of a
 * suite's, and a pattern may be meant for another program: nothing is said,
 * and zembrix-report judges the whole run from the reports.
 *
 * Threads: a spin lock of its own, held only around the tally's memory
 * (C library's, never Zembrix's) and the verdict's lines, never around a
 * call into the library or a host's procedure; and held across every fork
 * (zembrix/detail/fork_lock.h), inside the collectors' own locks.
 */
#ifndef ZEMBRIX_COLLECT_TALLY_H
#define ZEMBRIX_COLLECT_TALLY_H

#include <zembrix/detail/fork_lock.h>

#if defined(_WIN32) || defined(__CYGWIN__)
/* MSVC and MinGW keep one of the initialised definitions. */
#  define ZEMBRIX_TALLY_ONE_ __declspec(selectany)
#else
/* Default visibility, whatever the build's: hidden, each shared object
 * would keep a tally of its own. */
#  define ZEMBRIX_TALLY_ONE_ __attribute__((weak, visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembrix_tally_pattern_ {
    char *file; /* the suppression file's path */
    long line;  /* the pattern's line in it */
    char *text;
    uint64_t matched;
} zembrix_tally_pattern_;

typedef struct zembrix_tally_ {
    /* Never 0: selectany takes initialised data only, and a definition all
     * zeros may be placed as uninitialised. */
    long made;
    zembrix_fork_lock lock;      /* across forks too: taken inside a collector's own */
    volatile long at_exit_armed; /* an armed at-exit check says the verdict */
    int handler;                 /* the exit handler is registered */
    int said;                    /* the verdict is said (or given up) */
    int lost;                    /* memory ran out: the tally is short */
    long owner;                  /* the process that registered the handler */
    size_t count, capacity;
    zembrix_tally_pattern_ *patterns;
    volatile long death_test_child; /* the at-exit check and the verdict are the parent's */
} zembrix_tally_;

/* The program's one tally; every translation unit names this one. */
ZEMBRIX_TALLY_ONE_ zembrix_tally_ zembrix_tally_one_ = {1, ZEMBRIX_FORK_LOCK_INIT,      0, 0, 0, 0, 0, 0,
                                                        0, (zembrix_tally_pattern_ *)0, 0};

/* Installed once for the process, by whichever file's copy watches first:
 * the state is in the one tally. */
ZEMBRIX_FORK_LOCK_HANDLERS(ZEMBRIX_COLLECT_FN_, zembrix_tally, zembrix_tally_one_.lock)

ZEMBRIX_COLLECT_FN_ void zembrix_tally_lock_(void) {
    zembrix_tally_watch_forks();
    zembrix_fork_lock_take(&zembrix_tally_one_.lock);
}
ZEMBRIX_COLLECT_FN_ void zembrix_tally_unlock_(void) { zembrix_fork_lock_give(&zembrix_tally_one_.lock); }

/* The tally's entry for line `line` of `file`, or NULL; `hint` is where it
 * is when one file was loaded, as is usual. Under the lock. */
ZEMBRIX_COLLECT_FN_ zembrix_tally_pattern_ *zembrix_tally_find_(const char *file, long line, size_t hint) {
    zembrix_tally_ *t = &zembrix_tally_one_;
    size_t i;
    if (hint < t->count && t->patterns[hint].line == line && strcmp(t->patterns[hint].file, file) == 0) {
        return &t->patterns[hint];
    }
    for (i = 0; i < t->count; ++i) {
        if (t->patterns[i].line == line && strcmp(t->patterns[i].file, file) == 0) return &t->patterns[i];
    }
    return (zembrix_tally_pattern_ *)0;
}

ZEMBRIX_COLLECT_FN_ char *zembrix_tally_copy_(const char *text) {
    const size_t n = strlen(text) + 1;
    char *copy = (char *)(malloc)(n);
    if (copy) memcpy(copy, text, n);
    return copy;
}

/* Enters every pattern of a loaded file that the tally lacks. */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_enter(const zembrix_sites_suppressions *s) {
    zembrix_tally_ *t = &zembrix_tally_one_;
    size_t i;
    zembrix_tally_lock_();
    for (i = 0; i < s->count && !t->lost; ++i) {
        zembrix_tally_pattern_ *p;
        if (zembrix_tally_find_(s->file, s->patterns[i].line, i)) continue;
        if (t->count == t->capacity) {
            const size_t capacity = t->capacity ? 2 * t->capacity : 16;
            zembrix_tally_pattern_ *grown = (zembrix_tally_pattern_ *)(realloc)(t->patterns, capacity * sizeof *grown);
            if (!grown) {
                t->lost = 1;
                break;
            }
            t->patterns = grown;
            t->capacity = capacity;
        }
        p = &t->patterns[t->count];
        p->file = zembrix_tally_copy_(s->file);
        p->text = zembrix_tally_copy_(s->patterns[i].text);
        p->line = s->patterns[i].line;
        p->matched = 0;
        if (!p->file || !p->text) {
            (free)(p->file);
            (free)(p->text);
            t->lost = 1;
            break;
        }
        ++t->count;
    }
    zembrix_tally_unlock_();
}

/* Adds what one check's matching left in each pattern's `matched`. */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_add(const zembrix_sites_suppressions *s) {
    size_t i;
    zembrix_tally_lock_();
    for (i = 0; i < s->count; ++i) {
        zembrix_tally_pattern_ *p;
        if (!s->patterns[i].matched) continue;
        p = zembrix_tally_find_(s->file, s->patterns[i].line, i);
        /* A pattern missing was not entered for want of memory: the
         * tally is marked short then. */
        if (p) p->matched = zembrix_sites_add_u64_(p->matched, s->patterns[i].matched);
    }
    zembrix_tally_unlock_();
}

/* zembrix/detail/collect/settings.h */
ZEMBRIX_COLLECT_FN_ const char *zembrix_collect_report_dir(void);

/* The verdict, once for the process: each pattern no collector matched,
 * one line each. Nothing where the process is one of a suite's (a report
 * directory is named). */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_say_stale(FILE *out) {
    zembrix_tally_ *t = &zembrix_tally_one_;
    const char *dir = zembrix_collect_report_dir();
    size_t i;
    zembrix_tally_lock_();
    if (!t->said && !dir) {
        /* After whatever the program wrote, where both streams meet. */
        fflush(stdout);
        if (t->lost) {
            fputs("Zembrix: no memory to tally the suppression patterns' matches; stale patterns not listed\n", out);
        }
        for (i = 0; i < t->count && !t->lost; ++i) {
            const zembrix_tally_pattern_ *p = &t->patterns[i];
            if (p->matched) continue;
            fprintf(out, "Zembrix: suppression %s:%ld matched nothing in this process: %s\n", p->file, p->line,
                    p->text);
        }
        fflush(out);
    }
    t->said = 1;
    zembrix_tally_unlock_();
}

/* The exit handler of a process whose at-exit check is not armed. An
 * armed one runs after this (it was registered before any collector
 * loaded a file) and says the verdict once its own check has matched. */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_at_exit_(void) {
    if (zembrix_sync_load_long(&zembrix_tally_one_.at_exit_armed)) return;
    /* A child forked without exec: the verdict is its parent's to say. */
    if (zembrix_tally_one_.owner != zembrix_sites_pid()) return;
    if (zembrix_sync_load_long(&zembrix_tally_one_.death_test_child)) return;
    zembrix_tally_say_stale(stderr);
}

/* Has the verdict said at the process's end: registered once, by the first
 * collector that loaded a file (never from inside an exit handler). */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_judge_at_exit(void) {
    zembrix_tally_ *t = &zembrix_tally_one_;
    int registering;
    zembrix_tally_lock_();
    registering = !t->handler;
    t->handler = 1;
    if (registering) t->owner = zembrix_sites_pid();
    zembrix_tally_unlock_();
    if (registering) (void)atexit(zembrix_tally_at_exit_);
}

/* This process is a GoogleTest death test's child started afresh (the
 * "threadsafe" style, and every death test on Windows): the program run
 * again for one test that is to die. What its test holds when it ends is
 * its parent's test's, as it is in a child forked without exec: its at-exit
 * check checks nothing and writes no report, and no verdict is said. */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_death_test_child(void) {
    zembrix_sync_store_long(&zembrix_tally_one_.death_test_child, 1L);
}

/* The at-exit check is armed: the verdict is its to say. */
ZEMBRIX_COLLECT_FN_ void zembrix_tally_leave_to_at_exit(void) {
    zembrix_sync_store_long(&zembrix_tally_one_.at_exit_armed, 1L);
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_COLLECT_TALLY_H */

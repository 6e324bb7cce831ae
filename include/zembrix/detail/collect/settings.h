/*
 * zembrix/detail/collect/settings.h - ZEMBRIX_REPORT_DIR and ZEMBRIX_SUPPRESSIONS
 * as every collector of the process reads them. Included by
 * zembrix/detail/collect.h only.
 *
 * Set but empty is unset. Each is read once for the process, when a
 * collector first asks, and kept: a relative path is taken from the
 * directory the process started in, not the one it is in by then, since a
 * program may change directory (and a test runner may start each test in a
 * directory of its own) long before its collectors write. The start
 * directory can only be read back while nothing has changed it, so it is
 * noted by a constructor that every source file including the collectors
 * gets (GCC and Clang: priority 101, before the program's static objects
 * are built; MSVC: the initialiser segment that runs before the C++ ones).
 * Where no such constructor ran, the directory current at the first read
 * stands for it.
 *
 * One record for the process, however many translation units and shared
 * objects include the collectors: a definition the linker and the dynamic
 * linker fold into one (zembrix/detail/collect/tally.h says where they cannot).
 *
 * Threads: a spin lock of its own guards the first read, held across every
 * fork (zembrix/detail/fork_lock.h); after it the record only is read.
 */
#ifndef ZEMBRIX_COLLECT_SETTINGS_H
#define ZEMBRIX_COLLECT_SETTINGS_H

#if defined(_WIN32)
#  include <direct.h>
#  define ZEMBRIX_SETTINGS_GETCWD_(buffer, size) _getcwd((buffer), (int)(size))
#else
#  include <unistd.h>
#  define ZEMBRIX_SETTINGS_GETCWD_(buffer, size) getcwd((buffer), (size))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembrix_settings_ {
    long made;              /* never 0: see zembrix_tally_ */
    zembrix_fork_lock lock; /* across forks too: the innermost of the helpers' locks */
    volatile long started;  /* the start directory is noted (or could not be) */
    volatile long read;     /* the variables are read */
    char *start;            /* the start directory; NULL where it cannot be told */
    char *report_dir;       /* absolute where it could be made so; NULL: none named */
    char *suppressions;
    int short_report_dir; /* memory ran out: the variable's value stands as given */
    int short_suppressions;
} zembrix_settings_;

ZEMBRIX_TALLY_ONE_ zembrix_settings_ zembrix_settings_one_ = {
    1, ZEMBRIX_FORK_LOCK_INIT, 0, 0, (char *)0, (char *)0, (char *)0, 0, 0};

ZEMBRIX_FORK_LOCK_HANDLERS(ZEMBRIX_COLLECT_FN_, zembrix_settings, zembrix_settings_one_.lock)

/* The collectors' shared locks' handlers, inner first: glibc runs the last
 * installed first before a fork, and a fork must take an outer lock before
 * an inner one (zembrix/detail/fork_lock.h). A collector calls this before
 * it watches its own lock. */
ZEMBRIX_COLLECT_FN_ void zembrix_collect_watch_forks(void) {
    zembrix_settings_watch_forks();
    zembrix_tally_watch_forks();
}

ZEMBRIX_COLLECT_FN_ void zembrix_settings_lock_(void) {
    zembrix_settings_watch_forks();
    zembrix_fork_lock_take(&zembrix_settings_one_.lock);
}
ZEMBRIX_COLLECT_FN_ void zembrix_settings_unlock_(void) { zembrix_fork_lock_give(&zembrix_settings_one_.lock); }

/* The current directory in C library memory, or NULL. */
ZEMBRIX_COLLECT_FN_ char *zembrix_settings_current_(void) {
    size_t size = 256;
    for (;;) {
        char *buffer = (char *)(malloc)(size);
        if (!buffer) return (char *)0;
        if (ZEMBRIX_SETTINGS_GETCWD_(buffer, size)) return buffer;
        (free)(buffer);
        if (errno != ERANGE || size > 65536) return (char *)0;
        size *= 2;
    }
}

/* Notes the start directory, once (the lock held). */
ZEMBRIX_COLLECT_FN_ void zembrix_settings_note_start_(void) {
    zembrix_settings_ *s = &zembrix_settings_one_;
    if (s->started) return;
    s->start = zembrix_settings_current_();
    zembrix_sync_store_long(&s->started, 1L);
}

ZEMBRIX_COLLECT_FN_ void zembrix_settings_early_(void) {
    /* At load, before anything can use the library, whose fork handler
     * must be installed after these. */
    zembrix_collect_watch_forks();
    if (zembrix_sync_load_long(&zembrix_settings_one_.started)) return;
    zembrix_settings_lock_();
    zembrix_settings_note_start_();
    zembrix_settings_unlock_();
}

#if defined(__GNUC__) || defined(__clang__)
static void zembrix_settings_constructor_(void) __attribute__((constructor(101), unused));
static void zembrix_settings_constructor_(void) { zembrix_settings_early_(); }
#elif defined(_MSC_VER)
#  pragma section(".CRT$XCT", read)
static void __cdecl zembrix_settings_constructor_(void) { zembrix_settings_early_(); }
__declspec(allocate(".CRT$XCT")) static void(__cdecl *volatile zembrix_settings_entry_)(void) =
    zembrix_settings_constructor_;
/* Read by the first read of the settings, so that the entry is not left
 * out of the program as unused. */
#  define ZEMBRIX_SETTINGS_KEEP_EARLY_() ((void)zembrix_settings_entry_)
#endif
#ifndef ZEMBRIX_SETTINGS_KEEP_EARLY_
#  define ZEMBRIX_SETTINGS_KEEP_EARLY_() ((void)0)
#endif

ZEMBRIX_COLLECT_FN_ int zembrix_settings_absolute_(const char *path) {
#if defined(_WIN32)
    /* A drive letter's "C:x" is left as given too: it names no directory
     * of the process's own. */
    return path[0] == '/' || path[0] == '\\' ||
           ((((unsigned char)path[0] | 0x20) >= 'a' && ((unsigned char)path[0] | 0x20) <= 'z') && path[1] == ':');
#else
    return path[0] == '/';
#endif
}

/* `name`'s value, relative ones from the start directory, in C library
 * memory; NULL where unset or empty, or (*lost set) when memory ran out. */
ZEMBRIX_COLLECT_FN_ char *zembrix_settings_value_(const char *name, int *lost) {
    const char *value = getenv(name), *start = zembrix_settings_one_.start;
    size_t n = 0, m;
    char *out;
    *lost = 0;
    if (!value || !*value) return (char *)0;
    if (start && !zembrix_settings_absolute_(value)) n = strlen(start);
    m = strlen(value);
    out = (char *)(malloc)(n + 1 + m + 1);
    if (!out) {
        *lost = 1;
        return (char *)0;
    }
    if (n) {
        memcpy(out, start, n);
        if (start[n - 1] != '/' && start[n - 1] != '\\') out[n++] = '/';
    }
    memcpy(out + n, value, m + 1);
    return out;
}

ZEMBRIX_COLLECT_FN_ const zembrix_settings_ *zembrix_settings_read_(void) {
    zembrix_settings_ *s = &zembrix_settings_one_;
    ZEMBRIX_SETTINGS_KEEP_EARLY_();
    if (!zembrix_sync_load_long(&s->read)) {
        zembrix_settings_lock_();
        if (!s->read) {
            zembrix_settings_note_start_();
            s->report_dir = zembrix_settings_value_("ZEMBRIX_REPORT_DIR", &s->short_report_dir);
            s->suppressions = zembrix_settings_value_("ZEMBRIX_SUPPRESSIONS", &s->short_suppressions);
            zembrix_sync_store_long(&s->read, 1L);
        }
        zembrix_settings_unlock_();
    }
    return s;
}

/* The value as given, where memory ran out to make it absolute. */
ZEMBRIX_COLLECT_FN_ const char *zembrix_settings_as_given_(const char *name) {
    const char *value = getenv(name);
    return value && *value ? value : (const char *)0;
}

/* The report directory, or NULL where none is named. */
ZEMBRIX_COLLECT_FN_ const char *zembrix_collect_report_dir(void) {
    const zembrix_settings_ *s = zembrix_settings_read_();
    return s->report_dir         ? s->report_dir
           : s->short_report_dir ? zembrix_settings_as_given_("ZEMBRIX_REPORT_DIR")
                                 : (const char *)0;
}

/* The suppression file, or NULL where none is named. */
ZEMBRIX_COLLECT_FN_ const char *zembrix_collect_suppressions_path(void) {
    const zembrix_settings_ *s = zembrix_settings_read_();
    return s->suppressions         ? s->suppressions
           : s->short_suppressions ? zembrix_settings_as_given_("ZEMBRIX_SUPPRESSIONS")
                                   : (const char *)0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_COLLECT_SETTINGS_H */

/*
 * zembrix/sites/report_dir.h - a process report written into a report
 * directory under PROGRAM.PID.COLLECTOR.json, through a temporary file
 * renamed into place. Included by zembrix/sites.h only.
 */
#ifndef ZEMBRIX_SITES_REPORT_DIR_H
#define ZEMBRIX_SITES_REPORT_DIR_H

#if defined(_WIN32)
#ifdef __cplusplus
extern "C" {
#endif
/* As <windows.h> declares them, without the rest of <windows.h>. */
struct HINSTANCE__;
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(struct HINSTANCE__ *module, char *name,
                                                                  unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) int __stdcall MoveFileExA(const char *from, const char *to, unsigned long flags);
#ifdef __cplusplus
} /* extern "C" */
#endif
#  define ZEMBRIX_SITES_REPLACE_EXISTING_ 0x1u /* MOVEFILE_REPLACE_EXISTING */
#elif defined(__linux__)
#  include <sys/types.h>
#  include <unistd.h>
/* Strict ISO C leaves readlink undeclared in glibc's <unistd.h>. */
#  if !defined(__cplusplus) && defined(__GLIBC__) && !defined(__USE_XOPEN2K) && !defined(__USE_XOPEN_EXTENDED)
extern ssize_t readlink(const char *path, char *buffer, size_t size);
#  endif
#else
#  include <unistd.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the base name of the running executable in `out` and returns 0. On failure it returns -1,
   and `out` holds an empty string unless `size` is 0. Windows and Linux each have their own way to
   ask; elsewhere the answer is -1. */
ZEMBRIX_SITES_FN_ int zembrix_sites_program(char *out, size_t size) {
    char path[4096];
    if (size) out[0] = '\0';
#if defined(_WIN32)
    {
        const unsigned long got = GetModuleFileNameA((struct HINSTANCE__ *)0, path, (unsigned long)sizeof path);
        /* GetModuleFileNameA returns 0 on failure and the buffer size when the path was cut. A cut
           path would end in the wrong name, so it is refused. */
        if (got == 0 || got >= sizeof path) return -1;
        path[got] = '\0';
    }
#elif defined(__linux__)
    {
        /* readlink writes no terminator, so one byte of `path` is held back for the one added
           below. */
        const ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
        if (got <= 0) return -1;
        path[got] = '\0';
    }
#else
    (void)path;
    return -1;
#endif
#if defined(_WIN32) || defined(__linux__)
    {
    /* `base` moves past each separator seen: "/usr/bin/app" leaves it at "app". A path without a
       separator is used whole. */
    const char *base = path, *at;
    size_t n;
    for (at = path; *at; ++at) {
        if (*at == '/' || *at == '\\') base = at + 1;
    }
    n = strlen(base);
#  if defined(_WIN32)
    /* "unit_tests.exe" names the same program as "unit_tests" elsewhere. */
    if (n > 4 && base[n - 4] == '.' && (base[n - 3] | 0x20) == 'e' && (base[n - 2] | 0x20) == 'x' &&
        (base[n - 1] | 0x20) == 'e')
        n -= 4;
#  endif
    /* The name needs n + 1 bytes. One that does not fit is refused, not cut, so a `size` of 0 ends
       here as well. */
    if (n == 0 || n >= size) return -1;
    memcpy(out, base, n);
    out[n] = '\0';
    return 0;
    }
#endif
}

ZEMBRIX_SITES_FN_ long zembrix_sites_pid(void) {
#if defined(_WIN32)
    return (long)GetCurrentProcessId();
#else
    return (long)getpid();
#endif
}

/* Builds the name in a growing text, then copies what fits. The return value is the full length
   without the terminator, so a caller can measure with `size` 0 and call again with length + 1
   bytes. Program "unit tests", pid 42 and collector "gc" give "unit_tests.42.gc.json", 21 bytes. 0
   means memory ran out. */
ZEMBRIX_SITES_FN_ size_t zembrix_sites_report_name(char *out, size_t size, const char *program, long pid,
                                                   const char *collector) {
    zembrix_sites_text_ b = {0, 0, 0, 0};
    const char *at;
    size_t length;
    if (!program || !*program) program = "unknown";
    for (at = program; *at; ++at) {
        const char c = *at;
        /* Other bytes become '_', one for one, so a separator in the program name cannot lead into
           another directory: "a/b" turns into "a_b". */
        const int keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
        zembrix_sites_append_(&b, keep ? at : "_", 1);
    }
    zembrix_sites_puts_(&b, ".");
    zembrix_sites_put_long_(&b, pid);
    zembrix_sites_puts_(&b, ".");
    zembrix_sites_puts_(&b, collector ? collector : "unknown");
    zembrix_sites_puts_(&b, ".json");
    /* After a failed append the text is incomplete, so its length must not be reported. */
    length = b.failed ? 0 : b.length;
    /* With `size` 0 nothing is written, which lets the measuring call pass a null `out`. */
    if (size) {
        const size_t copied = length < size ? length : size - 1;
        if (copied) memcpy(out, b.text, copied);
        out[copied] = '\0';
    }
    (free)(b.text);
    return length;
}

/* Creates `path` for writing, refusing to follow or reuse a name someone
 * else made: exclusive where the C library can say so. A leftover of an
 * earlier process with this pid goes first. */
static FILE *zembrix_sites_create_(const char *path) {
#if defined(_WIN32)
    (void)remove(path);
    return fopen(path, "wb");
#else
    FILE *out = fopen(path, "wbx");
    /* One retry only. If the name appears again between remove and fopen, the second exclusive
       open fails too and the caller gets NULL. */
    if (!out && errno == EEXIST && remove(path) == 0) out = fopen(path, "wbx");
    return out;
#endif
}

/* Fills in the missing program and pid, builds the final path and its ".tmp" twin, writes the JSON
   to the twin and renames it. A reader of the final name therefore does not meet a half-written
   report. Returns 0, or -1 with a message in `error` when `error_size` is not 0. */
ZEMBRIX_SITES_FN_ int zembrix_sites_write_report_dir(const char *dir, zembrix_sites *t, const zembrix_sites_info *info,
                                                     char *error, size_t error_size) {
    zembrix_sites_info filled;
    char program[512];
    zembrix_sites_text_ final_path = {0, 0, 0, 0}, temporary = {0, 0, 0, 0};
    char *name;
    size_t length;
    FILE *out;
    int failed = 0, written;
    const char *what = (const char *)0;
    if (error_size) error[0] = '\0';
    memset(&filled, 0, sizeof filled);
    /* A copy, so the defaults filled in below do not reach the caller's `info`. */
    if (info) filled = *info;
    /* `program` is a local array, so `filled` must not outlive this call. If the lookup fails the
       pointer stays NULL and the file name says "unknown". */
    if (!filled.program && zembrix_sites_program(program, sizeof program) == 0) filled.program = program;
    if (filled.pid <= 0) filled.pid = zembrix_sites_pid();
    length = zembrix_sites_report_name((char *)0, 0, filled.program, filled.pid, filled.collector);
    name = (char *)(malloc)(length + 1);
    /* A length of 0 means the measuring call ran out of memory, even if this small malloc
       succeeded. */
    if (!name || length == 0) {
        (free)(name);
        if (error_size) snprintf(error, error_size, "%s: out of memory naming the leak report", dir);
        return -1;
    }
    zembrix_sites_report_name(name, length + 1, filled.program, filled.pid, filled.collector);
    zembrix_sites_puts_(&final_path, dir);
    /* "out" gets a '/', "out/" does not. An empty `dir` gets none either, since that would turn a
       relative name into one at the root. */
    if (final_path.length && final_path.text[final_path.length - 1] != '/' &&
        final_path.text[final_path.length - 1] != '\\')
        zembrix_sites_puts_(&final_path, "/");
    zembrix_sites_puts_(&final_path, name);
    (free)(name);
    /* A failed text may be NULL or cut short, so it is not copied; both flags are tested together
       below. */
    if (!final_path.failed) zembrix_sites_append_(&temporary, final_path.text, final_path.length);
    zembrix_sites_puts_(&temporary, ".tmp");
    if (final_path.failed || temporary.failed) {
        if (error_size) snprintf(error, error_size, "%s: out of memory naming the leak report", dir);
        (free)(final_path.text);
        (free)(temporary.text);
        return -1;
    }
    out = zembrix_sites_create_(temporary.text);
    if (!out) {
        if (error_size)
            snprintf(error, error_size, "%s: cannot create the leak report (%s)", temporary.text, strerror(errno));
        (free)(final_path.text);
        (free)(temporary.text);
        return -1;
    }
    /* Cleared so that a nonzero errno after the write comes from the write. If it is still 0 on
       failure, EIO is reported. */
    errno = 0;
    written = zembrix_sites_write_json(out, t, &filled);
    /* fflush comes first in the test, so it runs even when the writer reported failure, and errors
       held back by buffering show up here. */
    if (fflush(out) != 0 || written != 0) {
        failed = errno ? errno : EIO;
        what = "cannot write the leak report";
    }
    /* The file is closed on every path, before the rename, because Windows does not normally
       rename an open file. An earlier error keeps its message. */
    if (fclose(out) != 0 && !what) {
        failed = errno ? errno : EIO;
        what = "cannot write the leak report";
    }
    if (!what) {
#if defined(_WIN32)
        if (!MoveFileExA(temporary.text, final_path.text, ZEMBRIX_SITES_REPLACE_EXISTING_)) {
            /* MoveFileExA does not report through errno, so a fixed code is used for the message. */
            failed = EACCES;
            what = "cannot rename the leak report into place";
        }
#else
        if (rename(temporary.text, final_path.text) != 0) {
            failed = errno;
            what = "cannot rename the leak report into place";
        }
#endif
    }
    if (what) {
        (void)remove(temporary.text); /* no half report is left behind */
        /* `failed` was saved earlier because the remove above may change errno. */
        if (error_size) snprintf(error, error_size, "%s: %s (%s)", final_path.text, what, strerror(failed));
    }
    (free)(final_path.text);
    (free)(temporary.text);
    return what ? -1 : 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_REPORT_DIR_H */

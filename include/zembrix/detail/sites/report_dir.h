/*
 * zembrix/detail/sites/report_dir.h - a process report written into a report
 * directory under PROGRAM.PID.INSTANCE.COLLECTOR.json, through a temporary
 * file put in place under a name no other process holds. Included by
 * zembrix/detail/sites.h only.
 *
 * INSTANCE tells apart processes that had the same id: one after another
 * (the id reused), or at once in pid namespaces of their own (containers
 * that share the directory). It is taken from what the system says of the
 * process, so every collector of one process names the same instance: on
 * Linux the boot and the process's start time, on Windows its start time,
 * elsewhere the clock and the process's addresses. A name is never taken
 * over: the temporary file is created exclusively and put in place only
 * where no file has the final name (a hard link on POSIX, a move that
 * replaces nothing on Windows); a name already held, by whatever process,
 * makes the writer try INSTANCE-2, INSTANCE-3 ... A collector that rewrites
 * its report (a claim, below) replaces only the file it placed itself.
 */
#ifndef ZEMBRIX_SITES_REPORT_DIR_H
#define ZEMBRIX_SITES_REPORT_DIR_H

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#  ifdef __cplusplus
extern "C" {
#  endif
/* As <windows.h> declares them, without the rest of <windows.h>. */
struct HINSTANCE__;
struct _FILETIME;
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(struct HINSTANCE__ *module, char *name,
                                                                 unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) int __stdcall MoveFileExA(const char *from, const char *to, unsigned long flags);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void *__stdcall GetCurrentProcess(void);
__declspec(dllimport) int __stdcall GetProcessTimes(void *process, struct _FILETIME *creation, struct _FILETIME *exit,
                                                    struct _FILETIME *kernel, struct _FILETIME *user);
#  ifdef __cplusplus
} /* extern "C" */
#  endif
#  define ZEMBRIX_SITES_REPLACE_EXISTING_ 0x1u /* MOVEFILE_REPLACE_EXISTING */
#  define ZEMBRIX_SITES_FILE_EXISTS_ 80ul      /* ERROR_FILE_EXISTS */
#  define ZEMBRIX_SITES_ALREADY_EXISTS_ 183ul  /* ERROR_ALREADY_EXISTS */
#elif defined(__linux__)
#  include <fcntl.h>
#  include <sys/types.h>
#  include <unistd.h>
/* Strict ISO C leaves readlink undeclared in glibc's <unistd.h>. */
#  if !defined(__cplusplus) && defined(__GLIBC__) && !defined(__USE_XOPEN2K) && !defined(__USE_XOPEN_EXTENDED)
extern ssize_t readlink(const char *path, char *buffer, size_t size);
#  endif
#else
#  include <time.h>
#  include <unistd.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZEMBRIX_SITES_FN_ int zembrix_sites_program(char *out, size_t size) {
    char path[4096];
    if (size) out[0] = '\0';
#if defined(_WIN32)
    {
        const unsigned long got = GetModuleFileNameA((struct HINSTANCE__ *)0, path, (unsigned long)sizeof path);
        if (got == 0 || got >= sizeof path) return -1;
        path[got] = '\0';
    }
#elif defined(__linux__)
    {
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

/* The bytes of a program's name a report's file name keeps: file systems
 * take 255 bytes a name, and the pid, the instance, the collector and
 * ".json.tmp" need room beside it. The report itself gives the whole name. */
#define ZEMBRIX_SITES_NAME_PROGRAM_MAX_ 128

/* The characters a name part keeps, at most `most`; every other one
 * becomes '_'. */
static void zembrix_sites_name_part_(zembrix_sites_text_ *b, const char *part, size_t most) {
    const char *at;
    for (at = part; *at && (size_t)(at - part) < most; ++at) {
        const char c = *at;
        const int keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
        zembrix_sites_append_(b, keep ? at : "_", 1);
    }
}

ZEMBRIX_SITES_FN_ size_t zembrix_sites_report_name(char *out, size_t size, const char *program, long pid,
                                                   const char *instance, const char *collector) {
    zembrix_sites_text_ b = {0, 0, 0, 0};
    size_t length;
    zembrix_sites_name_part_(&b, program && *program ? program : "unknown", ZEMBRIX_SITES_NAME_PROGRAM_MAX_);
    zembrix_sites_puts_(&b, ".");
    zembrix_sites_put_long_(&b, pid);
    if (instance && *instance) {
        zembrix_sites_puts_(&b, ".");
        zembrix_sites_name_part_(&b, instance, (size_t)-1);
    }
    zembrix_sites_puts_(&b, ".");
    zembrix_sites_puts_(&b, collector ? collector : "unknown");
    zembrix_sites_puts_(&b, ".json");
    length = b.failed ? 0 : b.length;
    if (size) {
        const size_t copied = length < size ? length : size - 1;
        if (copied) memcpy(out, b.text, copied);
        out[copied] = '\0';
    }
    (free)(b.text);
    return length;
}

ZEMBRIX_SITES_FN_ void zembrix_sites_instance(char out[9]) {
    static const char digits[] = "0123456789abcdef";
    uint64_t hash = ZEMBRIX_SITES_FNV_OFFSET_;
    const long pid = zembrix_sites_pid();
    uint32_t folded;
    int i;
    hash = zembrix_sites_fnv1a(hash, &pid, sizeof pid);
#if defined(_WIN32)
    {
        /* Four FILETIMEs (two 32-bit halves each): creation, exit, kernel, user. */
        unsigned long times[4][2];
        memset(times, 0, sizeof times);
        if (GetProcessTimes(GetCurrentProcess(), (struct _FILETIME *)(void *)times[0],
                            (struct _FILETIME *)(void *)times[1], (struct _FILETIME *)(void *)times[2],
                            (struct _FILETIME *)(void *)times[3]))
            hash = zembrix_sites_fnv1a(hash, times[0], sizeof times[0]);
    }
#elif defined(__linux__)
    {
        char text[1024];
        size_t got;
        FILE *in = fopen("/proc/sys/kernel/random/boot_id", "rb");
        if (in) {
            got = fread(text, 1, sizeof text, in);
            fclose(in);
            hash = zembrix_sites_fnv1a(hash, text, got);
        }
        in = fopen("/proc/self/stat", "rb");
        if (in) {
            const char *at, *end;
            int field = 2;
            got = fread(text, 1, sizeof text - 1, in);
            fclose(in);
            text[got] = '\0';
            /* The start time is field 22: counted from the name's closing
             * parenthesis, the last one, since a name may hold anything. */
            at = strrchr(text, ')');
            if (at) {
                for (; *at && field < 22; ++at) {
                    if (*at == ' ') ++field;
                }
                for (end = at; *end >= '0' && *end <= '9'; ++end) {
                }
                hash = zembrix_sites_fnv1a(hash, at, (size_t)(end - at));
            }
        }
    }
#else
    {
        /* Nothing the system keeps: the time, and addresses that differ
         * from run to run where the system places programs at random. */
        const time_t now = time((time_t *)0);
        const clock_t ticks = clock();
        const void *where = (const void *)&hash;
        hash = zembrix_sites_fnv1a(hash, &now, sizeof now);
        hash = zembrix_sites_fnv1a(hash, &ticks, sizeof ticks);
        hash = zembrix_sites_fnv1a(hash, &where, sizeof where);
    }
#endif
    folded = (uint32_t)(hash ^ (hash >> 32));
    for (i = 7; i >= 0; --i) {
        out[i] = digits[folded & 0xF];
        folded >>= 4;
    }
    out[8] = '\0';
}

ZEMBRIX_SITES_FN_ void zembrix_sites_free_claim(zembrix_sites_claim *claim) {
    (free)(claim->path);
    claim->path = (char *)0;
    claim->pid = 0;
    claim->instance[0] = '\0';
}

/* Creates `path` for writing, exclusively: never a file someone else made,
 * never through a link someone left there. */
static FILE *zembrix_sites_create_(const char *path) {
#if defined(_WIN32)
    /* The Windows C runtimes do not all take fopen's "x". */
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    FILE *out;
    if (fd < 0) return (FILE *)0;
    out = _fdopen(fd, "wb");
    if (!out) _close(fd);
    return out;
#else
    return fopen(path, "wbx");
#endif
}

/* Whether something has the name `path` (a file, a directory, a FIFO:
 * never opened). A dangling link reads as free here; putting the report in
 * place still refuses its name. So does a name that cannot be looked up at
 * all (the directory a file, not searchable, the name too long): creating
 * the temporary then fails with the reason, where taking it as held would
 * only try the next name, as long and as unreachable, and say none is
 * free. */
static int zembrix_sites_taken_(const char *path) {
#if defined(_WIN32)
    return _access(path, 0) == 0;
#else
    return access(path, F_OK) == 0;
#endif
}

/* Puts the written `from` in place as `to`, which must not exist: 0, 1
 * where `to` exists (then `from` is left), -1 with errno. */
static int zembrix_sites_place_new_(const char *from, const char *to) {
#if defined(_WIN32)
    unsigned long error;
    if (MoveFileExA(from, to, 0)) return 0;
    error = GetLastError();
    if (error == ZEMBRIX_SITES_FILE_EXISTS_ || error == ZEMBRIX_SITES_ALREADY_EXISTS_) return 1;
    errno = EACCES;
    return -1;
#else
    int error;
    FILE *claim;
    /* A second name for the whole file, made only where none exists; then
     * the temporary name goes. */
    if (link(from, to) == 0) {
        (void)remove(from);
        return 0;
    }
    if (errno == EEXIST) return 1;
    error = errno;
    if (error != EPERM && error != ENOSYS && error != EMLINK
#  ifdef EOPNOTSUPP
        && error != EOPNOTSUPP
#  endif
#  ifdef ENOTSUP
        && error != ENOTSUP
#  endif
    )
        return -1;
    /* A file system without hard links: the name is taken by an empty file
     * made exclusively, and the report renamed over it. A reader may see
     * that empty file for a moment. */
    claim = fopen(to, "wbx");
    if (!claim) return errno == EEXIST ? 1 : -1;
    fclose(claim);
    if (rename(from, to) == 0) return 0;
    error = errno;
    (void)remove(to);
    errno = error;
    return -1;
#endif
}

/* Puts `from` in place over `to`, this process's own report. */
static int zembrix_sites_replace_own_(const char *from, const char *to) {
#if defined(_WIN32)
    if (MoveFileExA(from, to, ZEMBRIX_SITES_REPLACE_EXISTING_)) return 0;
    errno = EACCES;
    return -1;
#else
    return rename(from, to);
#endif
}

/* The INSTANCE part of the name a writer tries at its ATTEMPT-th go: the
 * instance itself, then INSTANCE-2, INSTANCE-3 ... (`part` holds those). */
static const char *zembrix_sites_named_instance_(char part[64], const char *instance, int attempt) {
    if (attempt <= 1) return instance;
    snprintf(part, 64, "%.40s-%d", instance, attempt);
    return part;
}

/* DIR "/" NAME into `b`, NAME with `instance` as it stands. */
static int zembrix_sites_report_path_(zembrix_sites_text_ *b, const char *dir, const zembrix_sites_info *info,
                                      const char *instance) {
    size_t length;
    char *name;
    length = zembrix_sites_report_name((char *)0, 0, info->program, info->pid, instance, info->collector);
    name = (char *)(malloc)(length + 1);
    if (!name || length == 0) {
        (free)(name);
        return -1;
    }
    zembrix_sites_report_name(name, length + 1, info->program, info->pid, instance, info->collector);
    b->length = 0;
    b->failed = 0;
    zembrix_sites_puts_(b, dir);
    if (b->length && b->text[b->length - 1] != '/' && b->text[b->length - 1] != '\\') zembrix_sites_puts_(b, "/");
    zembrix_sites_puts_(b, name);
    (free)(name);
    return b->failed ? -1 : 0;
}

/* The names a writer tries before it gives up: a hundred processes of one
 * program with one id and one start time. */
#define ZEMBRIX_SITES_NAME_ATTEMPTS_ 100

ZEMBRIX_SITES_FN_ int zembrix_sites_write_report_dir(const char *dir, zembrix_sites *t, const zembrix_sites_info *info,
                                                     char *error, size_t error_size) {
    zembrix_sites_info filled;
    char program[512], instance[9], part[64];
    const char *own_instance;
    zembrix_sites_text_ final_path = {0, 0, 0, 0}, temporary = {0, 0, 0, 0};
    zembrix_sites_claim *claim;
    FILE *out = (FILE *)0;
    int failed = 0, written, attempt, own, placed = -1;
    const char *what = (const char *)0;
    const long self = zembrix_sites_pid();
    if (error_size) error[0] = '\0';
    memset(&filled, 0, sizeof filled);
    if (info) filled = *info;
    if (!filled.program && zembrix_sites_program(program, sizeof program) == 0) filled.program = program;
    if (filled.pid <= 0) filled.pid = self;
    if (!filled.instance) {
        zembrix_sites_instance(instance);
        filled.instance = instance;
    }
    claim = filled.claim;
    /* A claim made before a fork is the parent's: the child names its own. */
    own = claim && claim->path && claim->pid == self;
    /* The report says the instance its name has: a process that found the
     * name taken (another with its id and instance) is then told apart by
     * the INSTANCE-N it took, and a rewrite keeps the first write's. */
    own_instance = filled.instance;
    if (own && claim->instance[0]) filled.instance = claim->instance;
    for (attempt = 1; attempt <= ZEMBRIX_SITES_NAME_ATTEMPTS_ && !out; ++attempt) {
        int made;
        placed = 0;
        if (own) {
            final_path.length = 0;
            final_path.failed = 0;
            zembrix_sites_puts_(&final_path, claim->path);
            made = final_path.failed ? -1 : 0;
        } else {
            filled.instance = zembrix_sites_named_instance_(part, own_instance, attempt);
            made = zembrix_sites_report_path_(&final_path, dir, &filled, filled.instance);
        }
        temporary.length = 0;
        temporary.failed = 0;
        if (made == 0) {
            zembrix_sites_append_(&temporary, final_path.text, final_path.length);
            zembrix_sites_puts_(&temporary, ".tmp");
        }
        if (made != 0 || temporary.failed) {
            if (error_size) snprintf(error, error_size, "%s: out of memory naming the leak report", dir);
            (free)(final_path.text);
            (free)(temporary.text);
            return -1;
        }
        if (!own && zembrix_sites_taken_(final_path.text)) continue;
        out = zembrix_sites_create_(temporary.text);
        if (!out && errno == EEXIST) {
            /* Another process is writing under this name, or (our own
             * report) a write of ours died half way. */
            if (!own) continue;
            if (remove(temporary.text) == 0) out = zembrix_sites_create_(temporary.text);
        }
        if (!out) {
            if (error_size)
                snprintf(error, error_size, "%s: cannot create the leak report (%s)", temporary.text, strerror(errno));
            (free)(final_path.text);
            (free)(temporary.text);
            return -1;
        }
        errno = 0;
        written = zembrix_sites_write_json(out, t, &filled);
        if (fflush(out) != 0 || written != 0) {
            failed = errno ? errno : EIO;
            what = "cannot write the leak report";
        }
        if (fclose(out) != 0 && !what) {
            failed = errno ? errno : EIO;
            what = "cannot write the leak report";
        }
        if (!what) {
            placed = own ? zembrix_sites_replace_own_(temporary.text, final_path.text)
                         : zembrix_sites_place_new_(temporary.text, final_path.text);
            if (placed < 0) {
                failed = errno;
                what = "cannot put the leak report in place";
            }
        }
        if (placed == 1) {
            /* Taken while this one was written: the next name. */
            (void)remove(temporary.text);
            out = (FILE *)0;
        }
    }
    if (!out && !what) {
        failed = EEXIST;
        what = "no free name for the leak report";
    }
    if (what) {
        (void)remove(temporary.text); /* no half report is left behind */
        if (error_size) snprintf(error, error_size, "%s: %s (%s)", final_path.text, what, strerror(failed));
    } else if (claim && !own) {
        const size_t n = final_path.length;
        char *copy = (char *)(malloc)(n + 1);
        /* Without the copy the next write takes a new name: the report is
         * then in two files, which the merge would count twice. */
        if (copy) {
            size_t kept = strlen(filled.instance);
            memcpy(copy, final_path.text, n + 1);
            (free)(claim->path);
            claim->path = copy;
            claim->pid = self;
            if (kept >= sizeof claim->instance) kept = sizeof claim->instance - 1; /* a caller's long instance */
            memcpy(claim->instance, filled.instance, kept);
            claim->instance[kept] = '\0';
        }
    }
    (free)(final_path.text);
    (free)(temporary.text);
    return what ? -1 : 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_SITES_REPORT_DIR_H */

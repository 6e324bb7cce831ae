/*
 * zembrix/detail/faults/isolated.h - the isolated sweep: each run in a child
 * process of its own, so that a run that dies (a signal, abort(), a hang
 * past the guard) is a finding and the sweep goes on. Part of
 * zembrix/faults.h's implementation, included by it only, inside its
 * extern "C" block (the system headers come before).
 *
 * The child tells the sweep what its run did through a pipe, as frames:
 *   'Z', a type byte, the payload's length (4 bytes, little-endian), the
 *   payload, a check sum (4 bytes, little-endian, FNV-1a over the type, the
 *   length and the payload).
 * Types: 'F' an allocation failed ("pALLOCATION LINE\nFILE", or
 * "nALLOCATION 0\n" with no place), sent at once; 'w' and 'l' a text the
 * library or the sweep gave the warn or log procedure; 'C' the check
 * begins (the texts after it are the check's); 'R' the result, last
 * ("LEAKED FIRED"). A stream is read up to its first frame that does not
 * hold together; a run counts as done only when its child exited with 0
 * and its stream holds every frame whole, 'R' last.
 */
#ifndef ZEMBRIX_DETAIL_FAULTS_ISOLATED_H
#define ZEMBRIX_DETAIL_FAULTS_ISOLATED_H

#ifndef _WIN32

/* kill, which <signal.h> declares only when the including file asks for
 * POSIX (a strict C99 or C11 build does not); the clock and the pause below
 * use calls every build's headers declare for the same reason. */
extern int zembrix_isolated_kill_(pid_t pid, int sig) __asm__("kill");

/* Clock ticks since a point of the system's, for the guard: times() counts
 * real time, is monotonic and is declared in every standard's build, where
 * clock_gettime and CLOCK_MONOTONIC are not. Differences are taken unsigned,
 * so that a wrap of the count is harmless. */
static unsigned long zembrix_isolated_ticks_(void) {
    struct tms spent;
    return (unsigned long)times(&spent);
}

static uint32_t zembrix_isolated_sum_(uint32_t sum, const unsigned char *bytes, size_t length) {
    size_t i;
    for (i = 0; i < length; ++i) {
        sum ^= bytes[i];
        sum *= 16777619u;
    }
    return sum;
}

static void zembrix_isolated_put32_(unsigned char *to, uint32_t value) {
    to[0] = (unsigned char)value;
    to[1] = (unsigned char)(value >> 8);
    to[2] = (unsigned char)(value >> 16);
    to[3] = (unsigned char)(value >> 24);
}

static uint32_t zembrix_isolated_get32_(const unsigned char *from) {
    return (uint32_t)from[0] | (uint32_t)from[1] << 8 | (uint32_t)from[2] << 16 | (uint32_t)from[3] << 24;
}

static void zembrix_isolated_write_(int fd, const unsigned char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; /* the sweep is gone: nothing to tell */
        bytes += n;
        length -= (size_t)n;
    }
}

/* In the child: one frame, its payload `first` then `second`, whole,
 * under the pipe's lock (texts may come from any of the body's threads). */
static void zembrix_isolated_frame2_(char type, const char *first, size_t first_length, const char *second,
                                     size_t second_length) {
    unsigned char head[6], tail[4];
    uint32_t sum;
    const int fd = zembrix_faults_.child_pipe - 1;
    if (fd < 0) return;
    if (first_length > 0x3fffffffu) first_length = 0x3fffffffu;
    if (second_length > 0x3fffffffu) second_length = 0x3fffffffu;
    head[0] = 'Z';
    head[1] = (unsigned char)type;
    zembrix_isolated_put32_(head + 2, (uint32_t)(first_length + second_length));
    sum = zembrix_isolated_sum_(2166136261u, head + 1, 5);
    sum = zembrix_isolated_sum_(sum, (const unsigned char *)first, first_length);
    sum = zembrix_isolated_sum_(sum, (const unsigned char *)second, second_length);
    zembrix_isolated_put32_(tail, sum);
    /* Its fork handlers went in at load: this may run inside the
     * allocation that fails, which must take no memory. */
    zembrix_fork_lock_take(&zembrix_faults_.pipe_lock);
    zembrix_isolated_write_(fd, head, sizeof head);
    zembrix_isolated_write_(fd, (const unsigned char *)first, first_length);
    zembrix_isolated_write_(fd, (const unsigned char *)second, second_length);
    zembrix_isolated_write_(fd, tail, sizeof tail);
    zembrix_fork_lock_give(&zembrix_faults_.pipe_lock);
}
static void zembrix_isolated_frame_(char type, const char *payload, size_t length) {
    zembrix_isolated_frame2_(type, payload, length, "", 0);
}

static void zembrix_isolated_child_warn_(const char *text) { zembrix_isolated_frame_('w', text, strlen(text)); }
static void zembrix_isolated_child_log_(const char *text) { zembrix_isolated_frame_('l', text, strlen(text)); }

/* Runs inside the allocation that fails: takes no memory. */
static void zembrix_faults_child_fired_(void) {
    char head[64];
    const char *file = zembrix_faults_.file;
    const int n = snprintf(head, sizeof head, "%c%ld %ld\n", file ? 'p' : 'n', (long)zembrix_faults_.armed,
                           (long)zembrix_faults_.line);
    zembrix_isolated_frame2_('F', head, (size_t)n, file ? file : "", file ? strlen(file) : 0);
}

/* The child's whole life: the run, its check, its result. Never returns. */
static void zembrix_isolated_child_(void (*body)(void *ctx), void *ctx, int fd, LogProc log) {
    char result[48];
    int fired, leaked, n;
    if (fd <= 2) {
        /* The host started with standard descriptors closed and the pipe
         * took one: what the body writes there is no frame. */
        const int moved = fcntl(fd, F_DUPFD, 3);
        if (moved >= 0) {
            close(fd);
            fd = moved;
        }
    }
    zembrix_faults_.child_pipe = fd + 1;
    /* The run is this process's; the sweeping one runs none itself, so
     * that what its other threads allocate meanwhile is no run's. */
    zembrix_sync_store_long(&zembrix_faults_.running, 1);
    SetZembrixWarnProc(zembrix_isolated_child_warn_);
    SetZembrixLogProc(log ? zembrix_isolated_child_log_ : (LogProc)0);
    body(ctx);
    fired = zembrix_fail_fired_();
    zembrix_fail_off();
    fflush((FILE *)0); /* what the body printed: _exit drops stdio's buffers */
    zembrix_isolated_frame_('C', "", 0);
    leaked = ZembrixCheckAndFree();
    n = snprintf(result, sizeof result, "%d %d", leaked, fired);
    zembrix_isolated_frame_('R', result, (size_t)n);
    /* Neither the host's at-exit work nor a collector's is the child's. */
    _exit(0);
}

/* What the sweep read of one run. */
struct zembrix_isolated_run_ {
    unsigned char *bytes; /* the stream, each whole frame's payload made a C string */
    size_t used, capacity;
    size_t whole;      /* the length of the stream's whole frames */
    int torn;          /* a frame that does not hold together, or bytes after 'R' */
    int finished;      /* 'R' read, last */
    int unwaited;      /* the host reaped the child (SIGCHLD ignored or handled): its end unknown */
    int leaked, fired; /* from 'R' */
    long allocation;   /* from 'F'; 0: none */
    long line;
    const char *file; /* from 'F', inside `bytes`; NULL: no place */
    char cause[48];   /* why the run counts as crashed, as a report names it; "" when it did not */
    long guard;       /* seconds; 0: none */
};

/* Reads the stream, holding up to the guard (`guard` seconds; 0: none),
 * then the child's end. */
static void zembrix_isolated_read_(struct zembrix_isolated_run_ *r, int fd, pid_t pid, long guard) {
    int status = 0, eof = 0, waited = 0, hung = 0;
    /* In 64 bits: a long guard in milliseconds overflows a 32-bit long,
     * and the longest a 64-bit one. */
    const long long guard_ms = guard > 9223372036854775LL ? 9223372036854775807LL : (long long)guard * 1000;
    const long tick_rate = sysconf(_SC_CLK_TCK);
    const unsigned long start = zembrix_isolated_ticks_();
    while (!waited) {
        long long left_ms = -1;
        if (guard > 0) {
            const unsigned long spent = zembrix_isolated_ticks_() - start;
            left_ms = guard_ms - (long long)spent * 1000 / (tick_rate > 0 ? tick_rate : 100);
            if (left_ms <= 0) {
                hung = 1;
                (void)zembrix_isolated_kill_(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
        }
        if (!eof) {
            /* At most a second at a time: a grandchild holding the pipe
             * must not hide the child's end. */
            struct pollfd p;
            int ready;
            p.fd = fd;
            p.events = POLLIN;
            p.revents = 0;
            ready = poll(&p, 1, left_ms < 0 || left_ms > 1000 ? 1000 : (int)left_ms);
            if (ready > 0) {
                ssize_t n;
                if (r->capacity - r->used < 4096) {
                    const size_t capacity = r->capacity ? r->capacity * 2 : 16384;
                    unsigned char *grown = (unsigned char *)(realloc)(r->bytes, capacity);
                    if (!grown) {
                        (void)zembrix_isolated_kill_(pid, SIGKILL); /* cannot hear it: no misread */
                        r->torn = 1;
                        eof = 1;
                        continue;
                    }
                    r->bytes = grown;
                    r->capacity = capacity;
                }
                n = read(fd, r->bytes + r->used, r->capacity - r->used - 1);
                if (n > 0) {
                    r->used += (size_t)n;
                    continue;
                }
                if (n == 0 || errno != EINTR) eof = 1;
            } else if (ready < 0 && errno != EINTR) {
                eof = 1;
            }
        }
        {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno != EINTR)) {
                waited = got == pid ? 1 : -1;
            } else if (eof) {
                /* The pipe closed as the child ends: a moment more. */
                struct timeval pause;
                pause.tv_sec = 0;
                pause.tv_usec = 100;
                (void)select(0, (fd_set *)0, (fd_set *)0, (fd_set *)0, &pause);
            }
        }
    }
    if (hung) {
        snprintf(r->cause, sizeof r->cause, "hung");
    } else if (waited < 0) {
        r->unwaited = 1; /* judged by its stream alone */
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *name = (const char *)0;
        switch (sig) {
            case SIGSEGV:
                name = "SIGSEGV";
                break;
            case SIGABRT:
                name = "SIGABRT";
                break;
            case SIGBUS:
                name = "SIGBUS";
                break;
            case SIGFPE:
                name = "SIGFPE";
                break;
            case SIGILL:
                name = "SIGILL";
                break;
            case SIGKILL:
                name = "SIGKILL";
                break;
            case SIGTERM:
                name = "SIGTERM";
                break;
            case SIGTRAP:
                name = "SIGTRAP";
                break;
            case SIGPIPE:
                name = "SIGPIPE";
                break;
            case SIGSYS:
                name = "SIGSYS";
                break;
            case SIGINT:
                name = "SIGINT";
                break;
            case SIGQUIT:
                name = "SIGQUIT";
                break;
            case SIGHUP:
                name = "SIGHUP";
                break;
            case SIGALRM:
                name = "SIGALRM";
                break;
            case SIGUSR1:
                name = "SIGUSR1";
                break;
            case SIGUSR2:
                name = "SIGUSR2";
                break;
            default:
                break;
        }
        if (name)
            snprintf(r->cause, sizeof r->cause, "%s", name);
        else
            snprintf(r->cause, sizeof r->cause, "signal %d", sig);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        snprintf(r->cause, sizeof r->cause, "exit %d", WEXITSTATUS(status));
    }
}

/* Checks every frame of the stream, making each payload a C string (over
 * its check sum, once checked), and reads 'F' and 'R'. */
static void zembrix_isolated_parse_(struct zembrix_isolated_run_ *r) {
    size_t at = 0;
    while (at < r->used) {
        unsigned char *frame = r->bytes + at;
        uint32_t length;
        char *payload;
        if (r->finished || r->used - at < 10 || frame[0] != 'Z') break;
        length = zembrix_isolated_get32_(frame + 2);
        if (length > r->used - at - 10) break;
        if (zembrix_isolated_sum_(zembrix_isolated_sum_(2166136261u, frame + 1, 5), frame + 6, length) !=
            zembrix_isolated_get32_(frame + 6 + length))
            break;
        payload = (char *)frame + 6;
        payload[length] = '\0';
        if (frame[1] == 'F') {
            char *end;
            r->allocation = strtol(payload + 1, &end, 10);
            r->line = strtol(end, &end, 10);
            if (*end != '\n' || (payload[0] != 'p' && payload[0] != 'n') || r->allocation < 1) break;
            r->file = payload[0] == 'p' ? end + 1 : (const char *)0;
        } else if (frame[1] == 'R') {
            char *end;
            r->leaked = (int)strtol(payload, &end, 10);
            r->fired = (int)strtol(end, &end, 10);
            if (*end != '\0') break;
            r->finished = 1;
        } else if (frame[1] != 'w' && frame[1] != 'l' && frame[1] != 'C') {
            break;
        }
        at += 10 + length;
        r->whole = at;
    }
    if (r->whole != r->used) r->torn = 1;
}

/* Walks the stream's whole frames from `*at`: the next one's type and text,
 * or 0 at the end. */
static char zembrix_isolated_next_(const struct zembrix_isolated_run_ *r, size_t *at, const char **text) {
    const unsigned char *frame = r->bytes + *at;
    if (*at >= r->whole) return 0;
    *text = (const char *)frame + 6;
    *at += 10 + zembrix_isolated_get32_(frame + 2);
    return (char)frame[1];
}

/* The texts the body's run gave its procedures, heard as the run would
 * have heard them in this process; gives back where the check's begin. */
static size_t zembrix_isolated_heard_(const struct zembrix_isolated_run_ *r) {
    size_t at = 0, before = 0;
    const char *text;
    char type;
    while ((type = zembrix_isolated_next_(r, &at, &text)) != 0) {
        if (type == 'C') return at;
        if (type == 'w') zembrix_faults_heard_(text);
        if (type == 'l') zembrix_faults_channel_(text);
        before = at;
    }
    return before;
}

struct zembrix_isolated_check_ {
    const struct zembrix_isolated_run_ *run;
    size_t from;
};

/* The child's check, its texts given to the collecting procedures as the
 * library would have given them here. */
static int zembrix_isolated_replayed_check_(void *arg, LogProc log) {
    const struct zembrix_isolated_check_ *c = (const struct zembrix_isolated_check_ *)arg;
    size_t at = c->from;
    const char *text;
    char type;
    (void)log;
    while ((type = zembrix_isolated_next_(c->run, &at, &text)) != 0) {
        if (type == 'w' || type == 'l') zembrix_faults_keep_(type, text);
    }
    return c->run->leaked;
}

/* The command line that runs run `run` alone: this program, as it was
 * started, with the settings in front. */
static char *zembrix_isolated_again_(long run) {
    char *line = (char *)0;
    char head[96];
    int any = 0;
    FILE *f = fopen("/proc/self/cmdline", "rb");
    snprintf(head, sizeof head, "ZEMBRIX_SWEEP_FROM=%ld ZEMBRIX_SWEEP_RUNS=1", run);
    zembrix_faults_append_(&line, head);
    if (f) {
        /* Each argument whole: a cut one would run another command. */
        char *arg = (char *)0;
        size_t used = 0, capacity = 0;
        int c;
        while ((c = fgetc(f)) != EOF) {
            if (used + 1 >= capacity) {
                const size_t grown_capacity = capacity ? capacity * 2 : 256;
                char *grown = (char *)(realloc)(arg, grown_capacity);
                if (!grown) break; /* no line rather than a wrong one */
                arg = grown;
                capacity = grown_capacity;
            }
            if (c != '\0') {
                arg[used++] = (char)c;
                continue;
            }
            arg[used] = '\0';
            {
                /* Quoted for a POSIX shell where it needs to be. */
                size_t i;
                int plain = used > 0;
                for (i = 0; i < used; ++i) {
                    const char ch = arg[i];
                    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          strchr("_-./=:,+@%", ch)))
                        plain = 0;
                }
                zembrix_faults_append_(&line, " ");
                if (plain) {
                    zembrix_faults_append_(&line, arg);
                } else {
                    char one[2];
                    one[1] = '\0';
                    zembrix_faults_append_(&line, "'");
                    for (i = 0; i < used; ++i) {
                        one[0] = arg[i];
                        zembrix_faults_append_(&line, arg[i] == '\'' ? "'\\''" : one);
                    }
                    zembrix_faults_append_(&line, "'");
                }
            }
            any = 1;
            used = 0;
        }
        (free)(arg);
        fclose(f);
        if (c != EOF) {
            (free)(line);
            return (char *)0;
        }
    }
    if (!any) {
        char program[512];
        zembrix_faults_append_(&line, " ");
        zembrix_faults_append_(&line, zembrix_sites_program(program, sizeof program) == 0 ? program : "PROGRAM");
    }
    return line;
}

/* Keeps the crash for the report file and tells it. */
static void zembrix_isolated_crashed_(const struct zembrix_isolated_run_ *r, long run) {
    char text[1200], failed[850], cause[80];
    char *again;
    if (zembrix_faults_.crashed_count == zembrix_faults_.crashed_capacity) {
        const size_t capacity = zembrix_faults_.crashed_capacity ? zembrix_faults_.crashed_capacity * 2 : 8;
        zembrix_sites_crash *grown =
            (zembrix_sites_crash *)(realloc)(zembrix_faults_.crashed, capacity * sizeof *grown);
        if (grown) {
            zembrix_faults_.crashed = grown;
            zembrix_faults_.crashed_capacity = capacity;
        }
    }
    if (zembrix_faults_.crashed_count < zembrix_faults_.crashed_capacity) {
        zembrix_sites_crash *c = &zembrix_faults_.crashed[zembrix_faults_.crashed_count++];
        memset(c, 0, sizeof *c);
        snprintf(c->cause, sizeof c->cause, "%s", r->cause);
        if (r->file) {
            const size_t length = strlen(r->file);
            c->file = (char *)(malloc)(length + 1);
            if (c->file) memcpy(c->file, r->file, length + 1);
        }
        c->line = r->line;
        c->run = run;
        c->allocation = r->allocation;
    }
    if (strcmp(r->cause, "hung") == 0)
        snprintf(cause, sizeof cause, "hung past the guard of %ld s", r->guard);
    else if (strcmp(r->cause, "torn") == 0)
        snprintf(cause, sizeof cause, "its result torn");
    else if (strcmp(r->cause, "no result") == 0)
        snprintf(cause, sizeof cause, "ended without its result");
    else if (strcmp(r->cause, "unknown") == 0)
        snprintf(cause, sizeof cause, "its end unknown");
    else
        snprintf(cause, sizeof cause, "%s", r->cause);
    if (r->allocation > 0) {
        zembrix_faults_failed_at_(failed, sizeof failed);
        snprintf(text, sizeof text, "Zembrix: fault sweep, run %ld crashed (%s) after %s\n", run, cause, failed);
    } else {
        snprintf(text, sizeof text, "Zembrix: fault sweep, run %ld crashed (%s) with no allocation failed\n", run,
                 cause);
    }
    zembrix_faults_warn_(text);
    again = zembrix_isolated_again_(run);
    if (again) {
        char *said = (char *)0;
        zembrix_faults_append_(&said, "Zembrix: to run it again alone: ");
        zembrix_faults_append_(&said, again);
        zembrix_faults_append_(&said, "\n");
        if (said) zembrix_faults_warn_(said);
        (free)(said);
    }
    (free)(again);
}

/* One run in a child process: what happened, as the flags of
 * zembrix_fail_sweep_settle_. */
static int zembrix_isolated_run_(void (*body)(void *ctx), void *ctx, long run, long guard) {
    struct zembrix_isolated_run_ r;
    int fds[2], outcome;
    pid_t pid;
    LogProc log;
    WarnProc warn;
    memset(&r, 0, sizeof r);
    r.guard = guard;
    zembrix_fail_named_(&warn, &log);
    (void)warn;
    if (pipe(fds) != 0) {
        snprintf(r.cause, sizeof r.cause, "no pipe");
        zembrix_isolated_crashed_(&r, run);
        return ZEMBRIX_FAIL_RUN_CRASHED | ZEMBRIX_FAIL_RUN_FINISHED;
    }
    (void)fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fflush((FILE *)0); /* nothing buffered is written twice */
    /* Armed in the child only: this process's other threads allocate on
     * through the fork, and none of theirs is the run's to fail. The run's
     * number is this process's too, for the texts that name the failure. */
    zembrix_fail_off();
    zembrix_sync_store_long(&zembrix_faults_.armed, run);
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        zembrix_fail_after(run);
        zembrix_isolated_child_(body, ctx, fds[1], log);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        snprintf(r.cause, sizeof r.cause, "no process");
        zembrix_isolated_crashed_(&r, run);
        return ZEMBRIX_FAIL_RUN_CRASHED | ZEMBRIX_FAIL_RUN_FINISHED;
    }
    zembrix_isolated_read_(&r, fds[0], pid, guard);
    close(fds[0]);
    zembrix_isolated_parse_(&r);
    if (!r.cause[0] && (r.torn || !r.finished))
        snprintf(r.cause, sizeof r.cause, "%s", r.unwaited ? "unknown" : r.torn ? "torn" : "no result");
    /* The failure as the child made it, for the texts that name it. */
    zembrix_faults_.file = r.file;
    zembrix_faults_.line = (int32_t)r.line;
    if (r.allocation > 0) zembrix_sync_store_long(&zembrix_faults_.fired, 1);
    if (r.cause[0]) {
        const char *text;
        char type;
        /* The body's texts, then those of a check that began, as they came. */
        size_t at = zembrix_isolated_heard_(&r);
        while ((type = zembrix_isolated_next_(&r, &at, &text)) != 0) {
            if (type == 'w') zembrix_faults_warn_(text);
            if (type == 'l') zembrix_faults_channel_(text);
        }
        zembrix_isolated_crashed_(&r, run);
        ++zembrix_faults_.crashes;
        /* A run that ended before its failure: the next ones end there too. */
        outcome = ZEMBRIX_FAIL_RUN_CRASHED | (r.allocation > 0 ? 0 : ZEMBRIX_FAIL_RUN_FINISHED);
    } else {
        struct zembrix_isolated_check_ check;
        check.run = &r;
        check.from = zembrix_isolated_heard_(&r);
        zembrix_sync_store_long(&zembrix_faults_.fired, r.fired ? 1 : 0);
        outcome = zembrix_faults_settle_with_(run, zembrix_isolated_replayed_check_, &check);
    }
    zembrix_faults_.file = (const char *)0;
    zembrix_sync_store_long(&zembrix_faults_.fired, 0);
    (free)(r.bytes);
    return outcome;
}

/* A whole number of at least `least` from the environment, or `fallback`
 * (told, when the value is no such number). */
static long zembrix_isolated_setting_(const char *name, long fallback, long least) {
    const char *value = getenv(name);
    char *end;
    long n;
    if (!value || !*value) return fallback;
    errno = 0;
    n = strtol(value, &end, 10);
    if (*end != '\0' || errno != 0 || n < least) {
        char text[300];
        snprintf(text, sizeof text, "Zembrix: fault sweep: %s=\"%.100s\" is no whole number of at least %ld; ignored\n",
                 name, value, least);
        zembrix_faults_warn_(text);
        return fallback;
    }
    return n;
}

int zembrix_fail_sweep_isolated_claimed_(void (*body)(void *ctx), void *ctx, int max_runs) {
    const int started = zembrix_faults_first_check_();
    long run, from, runs, guard;
    int counted = 0;
    if (started != 0) return started;
    from = zembrix_isolated_setting_("ZEMBRIX_SWEEP_FROM", 1, 1);
    runs = zembrix_isolated_setting_("ZEMBRIX_SWEEP_RUNS", 0, 1);
    guard = zembrix_isolated_setting_("ZEMBRIX_SWEEP_GUARD", 600, 0);
    for (run = from; run <= max_runs; ++run) {
        int outcome;
        if (runs > 0 && run - from >= runs) return zembrix_fail_sweep_done_(counted);
        outcome = zembrix_isolated_run_(body, ctx, run, guard);
        if (outcome & (ZEMBRIX_FAIL_RUN_LEAKED | ZEMBRIX_FAIL_RUN_CRASHED)) ++counted;
        if (outcome & ZEMBRIX_FAIL_RUN_FINISHED) {
            if (run == 1 && !(outcome & ZEMBRIX_FAIL_RUN_CRASHED)) {
                zembrix_fail_sweep_unreached_();
                counted = -2;
            }
            return zembrix_fail_sweep_done_(counted);
        }
    }
    zembrix_fail_sweep_spent_(max_runs);
    return zembrix_fail_sweep_done_(-1);
}

#else /* _WIN32: no fork; the runs share this process, as zembrix_fail_sweep's do */

static void zembrix_faults_child_fired_(void) {}

int zembrix_fail_sweep_isolated_claimed_(void (*body)(void *ctx), void *ctx, int max_runs) {
    return zembrix_faults_sweep_here_(body, ctx, max_runs);
}

#endif /* _WIN32 */

#endif /* ZEMBRIX_DETAIL_FAULTS_ISOLATED_H */

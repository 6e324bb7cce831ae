/* A fork made while another thread holds one of the helpers' locks, inside
 * a real use of the helper that waits on a flag, or while another thread
 * installs the hooks' fork handlers: the child uses the helper and must
 * finish. A child that hangs is reported by the parent, which waits a
 * generous while and then kills it.
 *
 *   fork_locks report|tally|settings|sweep|at_exit|listener|hooks
 *
 *   report    zembrix/report.h writing its JSON to a stream that waits
 *   tally     the tally saying its stale patterns to a stream that waits
 *   settings  the settings' first read, whose getenv waits
 *   sweep     a fault sweep putting its report file in place (link, rename)
 *   at_exit   the at-exit check putting its report file in place, as the
 *             process ends; another thread forks, and the child hears a
 *             refusal
 *   listener  the GoogleTest listener putting its report file in place as
 *             the run ends (fork_locks_listener.cpp); another thread forks
 *   hooks     the hooks' first use, whose fork-handler registration waits
 *
 * Where a lock is held, the holder waits until the other thread is about to
 * fork and then takes a while longer: a fork that waits for it finds the
 * lock free. Exit status 0 when the child finished. */
#define _GNU_SOURCE /* fopencookie, RTLD_NEXT, syscall */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ZEMBRIX_REPORT_IMPLEMENTATION
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/check_at_exit.h>
#include <zembrix/faults.h>
#include <zembrix/hooks.h>
#include <zembrix/report.h>

extern char **environ;

/* Far beyond what a child's few calls take under any sanitizer: a child
 * still running then is stuck. */
static const int kChildBoundSeconds = 60;

static int load_int(int *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
static void store_int(int *word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

/* The primitive that waits, on the holder's thread only: its next call. */
enum primitive { kNone, kStream, kGetenv, kPublish, kRegister };
static __thread int t_hold;
static int g_holding; /* 1: the holder is inside its primitive; 2: it never was */
static int g_forking; /* the other thread is about to fork */
static int g_go;      /* a held registration may go on */

#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
static void
hold_here(int lingers) {
    t_hold = kNone;
    store_int(&g_holding, 1);
    if (lingers) {
        /* Long beside a fork's own work: a fork that does not wait for the
         * lock copies it held. */
        struct timespec pause = {0, 50 * 1000 * 1000};
        while (!load_int(&g_forking)) sched_yield();
        nanosleep(&pause, NULL);
    } else {
        while (!load_int(&g_go)) sched_yield();
    }
}

static ssize_t held_write(void *cookie, const char *data, size_t size) {
    (void)cookie;
    (void)data;
    if (t_hold == kStream) hold_here(1);
    return (ssize_t)size;
}

static FILE *held_stream(void) {
    cookie_io_functions_t io = {NULL, held_write, NULL, NULL};
    FILE *out = fopencookie(NULL, "w", io);
    /* Every write reaches held_write at once, under the helper's lock. */
    if (out) setvbuf(out, NULL, _IONBF, 0);
    return out;
}

/* This program's own getenv, rename and link: the helpers' calls bind to
 * them. */
/* Called before ThreadSanitizer's run time is ready, too: nothing here
 * calls an instrumented function until the holder's own call. */
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
char *
getenv(const char *name) {
    static const char kHeld[] = "ZEMBRIX_REPORT_DIR";
    char **at;
    size_t n = 0;
    while (name[n] && name[n] != '=') ++n;
    if (t_hold == kGetenv && n == sizeof kHeld - 1 && memcmp(name, kHeld, n) == 0) hold_here(1);
    for (at = environ; at && *at; ++at) {
        size_t i = 0;
        while (i < n && (*at)[i] == name[i]) ++i;
        if (i == n && (*at)[n] == '=') return *at + n + 1;
    }
    return NULL;
}

int rename(const char *from, const char *to) {
    if (t_hold == kPublish) hold_here(1);
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}
int link(const char *from, const char *to) {
    if (t_hold == kPublish) hold_here(1);
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

/* And its own record of fork handlers (pthread_atfork, linked into this
 * program, calls it): set once main runs, so that the registrations made
 * at load go straight on. */
typedef int (*register_fn)(void (*)(void), void (*)(void), void (*)(void), void *);
static int g_watching;
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void *dso_handle) {
    static register_fn real;
    if (!real) real = (register_fn)dlsym(RTLD_NEXT, "__register_atfork");
    if (__atomic_load_n(&g_watching, __ATOMIC_SEQ_CST) && t_hold == kRegister) hold_here(0);
    return real(prepare, parent, child, dso_handle);
}

/* A child leaves by the exit system call: ThreadSanitizer's exit would
 * report the parent's threads, which the child never had, as leaked. */
static void leave(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

/* ---- the cases: what the holder does, and what the child does */

static char g_file[] = "fork.supp";
static char g_never[] = "*matches nothing*", g_other[] = "*nor this*";
static zembrix_sites_pattern g_patterns[2] = {{g_never, 1, 0}, {g_other, 2, 0}};

static void report_holds(void) {
    FILE *out = held_stream();
    zembrix_report_log(ZEMBRIX_PROTOCOL_START);
    (void)zembrix_report_write_json(out);
    fclose(out);
}
static int report_child(void) {
    const zembrix_leak_record *records;
    FILE *out = fopen("/dev/null", "w");
    int ok;
    zembrix_report_clear();
    ok = zembrix_report_records(&records) == 0 && zembrix_report_write_json(out) == 0;
    fclose(out);
    return ok ? 0 : 2;
}

static void tally_holds(void) {
    FILE *out = held_stream();
    zembrix_tally_say_stale(out);
    fclose(out);
}
static int tally_child(void) {
    zembrix_sites_suppressions more = {g_file, g_patterns, 2};
    zembrix_tally_enter(&more);
    zembrix_tally_add(&more);
    return zembrix_tally_one_.count == 2 ? 0 : 2;
}

static void settings_holds(void) { (void)zembrix_collect_report_dir(); }
static int settings_child(void) {
    return zembrix_collect_report_dir() == NULL && zembrix_collect_suppressions_path() == NULL ? 0 : 2;
}

static void sweep_body(void *context) {
    void *block = XZ_MALLOC(8);
    (void)context;
    if (block) XZ_FREE(block);
}
static void sweep_holds(void) { (void)zembrix_fail_sweep(sweep_body, NULL, 10); }
static int sweep_child(void) {
    WarnProc warn;
    LogProc log;
    zembrix_fail_report_to(NULL, NULL);
    zembrix_fail_named_(&warn, &log);
    return warn == NULL && log == NULL ? 0 : 2;
}

static void hooks_holds(void) { (void)zembrix_hook_place((const void *)&hooks_holds); }
static int hooks_child(void) {
    void *block = zembrix_hook_malloc(24);
    const int ok = block != NULL && zembrix_hook_place((const void *)&hooks_child) != NULL;
    zembrix_hook_free(block);
    return ok ? 0 : 2;
}

static void at_exit_holds(void) {} /* main returns: the check runs */
static int at_exit_child(void) {
    zembrix_at_exit_warn(ZEMBRIX_PROTOCOL_WILD "fork_locks.c: Line 1\n");
    return 0;
}

/* fork_locks_listener.cpp */
int zembrix_fork_locks_listener_run(void);
int zembrix_fork_locks_listener_child(void);
static void listener_holds(void) {}

struct fork_case {
    const char *name;
    void (*holds)(void);
    int (*child)(void);
    int primitive; /* enum primitive: the one that waits */
};
static const struct fork_case kCases[] = {
    {"report", report_holds, report_child, kStream},       {"tally", tally_holds, tally_child, kStream},
    {"settings", settings_holds, settings_child, kGetenv}, {"sweep", sweep_holds, sweep_child, kPublish},
    {"at_exit", at_exit_holds, at_exit_child, kPublish},
    {"listener", listener_holds, zembrix_fork_locks_listener_child, kPublish},
    {"hooks", hooks_holds, hooks_child, kRegister},
};

static const struct fork_case *g_case;
static void *holder(void *unused) {
    (void)unused;
    t_hold = g_case->primitive;
    g_case->holds();
    if (t_hold != kNone) store_int(&g_holding, 2);
    return NULL;
}

static int child_finished(pid_t child) {
    const time_t deadline = time(NULL) + kChildBoundSeconds;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 || time(NULL) > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fprintf(stderr, "%s: the child hung\n", g_case->name);
            return 0;
        }
        sched_yield();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
    fprintf(stderr, "%s: the child ended with status %d\n", g_case->name, status);
    return 0;
}

static char g_dir[] = "/tmp/zembrix-fork-locks-XXXXXX";

static int remove_dir(void) {
    char command[64];
    snprintf(command, sizeof command, "rm -rf %s", g_dir);
    return system(command) == 0;
}

/* The at-exit and listener cases: the holder is the thread that ends the
 * process or the run, so the fork is made, and its child waited for, by
 * another. */
static pthread_t g_forker;
static int g_verdict; /* 0: none yet; 1: the child finished; 2: it did not */
static void *forker(void *unused) {
    pid_t child;
    (void)unused;
    while (!load_int(&g_holding)) sched_yield();
    store_int(&g_forking, 1);
    child = fork();
    if (child == 0) leave(g_case->child());
    store_int(&g_verdict, child > 0 && child_finished(child) ? 1 : 2);
    return NULL;
}
/* After every exit handler, the check's among them. */
__attribute__((destructor)) static void judge_at_exit(void) {
    if (!g_case || g_case->holds != at_exit_holds) return;
    pthread_join(g_forker, NULL);
    if (!remove_dir() || load_int(&g_verdict) != 1) _exit(1);
}

int main(int argc, char **argv) {
    pthread_t thread;
    pid_t child;
    size_t i;
    int ok;
    for (i = 0; argc == 2 && i < sizeof kCases / sizeof kCases[0]; ++i)
        if (strcmp(argv[1], kCases[i].name) == 0) g_case = &kCases[i];
    if (!g_case) {
        fprintf(stderr, "usage: %s report|tally|settings|sweep|at_exit|listener|hooks\n", argv[0]);
        return 2;
    }
    if (g_case->holds == tally_holds) {
        zembrix_sites_suppressions loaded = {g_file, g_patterns, 1};
        zembrix_tally_enter(&loaded);
    }
    if (g_case->primitive == kPublish) {
        if (!mkdtemp(g_dir)) return 2;
        setenv("ZEMBRIX_REPORT_DIR", g_dir, 1);
    }
    store_int(&g_watching, 1);
    if (g_case->holds == at_exit_holds) {
        if (zembrix_check_at_exit(0) != 0) return 2;
        t_hold = kPublish;
        pthread_create(&g_forker, NULL, forker, NULL);
        return 0;
    }
    if (g_case->holds == listener_holds) {
        t_hold = kPublish;
        pthread_create(&g_forker, NULL, forker, NULL);
        ok = zembrix_fork_locks_listener_run() == 0;
        pthread_join(g_forker, NULL);
        return ok && remove_dir() && load_int(&g_verdict) == 1 ? 0 : 1;
    }
    pthread_create(&thread, NULL, holder, NULL);
    while (!load_int(&g_holding)) sched_yield();
    if (load_int(&g_holding) != 1) {
        fprintf(stderr, "%s: the helper never reached the primitive that waits\n", g_case->name);
        pthread_join(thread, NULL);
        return 1;
    }
    store_int(&g_forking, 1);
    child = fork();
    if (child == 0) leave(g_case->child());
    store_int(&g_go, 1);
    ok = child > 0 && child_finished(child);
    pthread_join(thread, NULL);
    if (g_case->primitive == kPublish && !remove_dir()) ok = 0;
    return ok ? 0 : 1;
}

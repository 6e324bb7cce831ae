/* A fork made while another thread's check is inside a collector's
 * procedure, in a program whose first use of the library came from a
 * constructor of a file linked ahead of the collector's
 * (fork_order_early.c). The procedure waits until the fork has begun and
 * then takes the collector's lock, as the collector does under the
 * library's lock: a fork that takes the collector's lock before the
 * library's waits for the check while the check waits for it. The scenario
 * runs in a child the parent waits for, a generous while, and then kills.
 *
 *   fork_order report|sweep
 *
 * Exit status 0 when the scenario finished. */
#define _GNU_SOURCE /* syscall */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ZEMBRIX_REPORT_IMPLEMENTATION
#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/calls.h>
#include <zembrix/faults.h>
#include <zembrix/report.h>

/* Far beyond what the scenario takes under any sanitizer. */
static const int kBoundSeconds = 60;

static int load_int(int *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
static void store_int(int *word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

static void report_takes(const char *text) { zembrix_report_log(text); }
static void sweep_takes(const char *text) {
    (void)text;
    zembrix_fail_report_to(NULL, NULL);
}

struct order_case {
    const char *name;
    void (*takes)(const char *text); /* takes the collector's lock */
};
static const struct order_case kCases[] = {{"report", report_takes}, {"sweep", sweep_takes}};
static const struct order_case *g_case;

static int g_inside; /* the check's thread is in the log procedure */
static int g_forking;

static void waiting_log(const char *text) {
    if (!load_int(&g_inside)) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        store_int(&g_inside, 1);
        while (!load_int(&g_forking)) sched_yield();
        nanosleep(&pause, NULL);
    }
    g_case->takes(text);
}

static void *checker(void *unused) {
    (void)unused;
    (void)XZ_MALLOC(16); /* left for the check to report */
    SetZembrixLogProc(waiting_log);
    (void)ZembrixCheckAndFree();
    SetZembrixLogProc(NULL);
    return NULL;
}

/* A child leaves by the exit system call: ThreadSanitizer's exit would
 * report the parent's threads, which the child never had, as leaked. */
static void leave(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

static int scenario(void) {
    pthread_t thread;
    pid_t child;
    int status = 0;
    pthread_create(&thread, NULL, checker, NULL);
    while (!load_int(&g_inside)) sched_yield();
    store_int(&g_forking, 1);
    child = fork();
    if (child == 0) leave(0);
    pthread_join(thread, NULL);
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}

int main(int argc, char **argv) {
    const time_t deadline = time(NULL) + kBoundSeconds;
    pid_t run;
    int status = 0;
    size_t i;
    for (i = 0; argc == 2 && i < sizeof kCases / sizeof kCases[0]; ++i)
        if (strcmp(argv[1], kCases[i].name) == 0) g_case = &kCases[i];
    if (!g_case) {
        fprintf(stderr, "usage: %s report|sweep\n", argv[0]);
        return 2;
    }
    run = fork();
    if (run == 0) leave(scenario());
    for (;;) {
        const pid_t done = waitpid(run, &status, WNOHANG);
        if (done == run) break;
        if (done < 0 || time(NULL) > deadline) {
            kill(run, SIGKILL);
            waitpid(run, &status, 0);
            fprintf(stderr, "%s: the fork waited for the check forever\n", g_case->name);
            return 1;
        }
        sched_yield();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    fprintf(stderr, "%s: the scenario ended with status %d\n", g_case->name, status);
    return 1;
}

/* A run of the isolated fault sweep whose body forks while another of its
 * threads tells the sweep of a refused release: the body's own child hears
 * a refusal too and must finish. The teller waits inside its write to the
 * sweep's pipe until the fork has begun, and a while longer: a fork that
 * does not wait for it copies the pipe's lock held. The body waits for its
 * child a generous while, then kills it and ends the run with a crash.
 * Exit status 0 when no run crashed. */
#define _GNU_SOURCE /* syscall */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/calls.h>
#include <zembrix/faults.h>

/* Far beyond what the child's one release takes under any sanitizer. */
static const int kChildBoundSeconds = 60;

static int load_int(int *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
static void store_int(int *word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

static __thread int t_holds; /* this thread's next write waits */
static int g_holding, g_forking;

/* This program's own write: the sweep's frames bind to it. */
ssize_t write(int fd, const void *data, size_t size) {
    if (t_holds) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        t_holds = 0;
        store_int(&g_holding, 1);
        while (!load_int(&g_forking)) sched_yield();
        nanosleep(&pause, NULL);
    }
    return syscall(SYS_write, fd, data, size);
}

/* A child leaves by the exit system call: ThreadSanitizer's exit would
 * report the parent's threads, which the child never had, as leaked. */
static void leave(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

static char g_wild[16];

static void *teller(void *unused) {
    (void)unused;
    t_holds = 1;
    XZ_FREE(g_wild);
    return NULL;
}

static void body(void *context) {
    const time_t deadline = time(NULL) + kChildBoundSeconds;
    pthread_t thread;
    pid_t child;
    int status = 0;
    (void)context;
    store_int(&g_holding, 0);
    store_int(&g_forking, 0);
    pthread_create(&thread, NULL, teller, NULL);
    while (!load_int(&g_holding)) sched_yield();
    store_int(&g_forking, 1);
    child = fork();
    if (child == 0) {
        XZ_FREE(g_wild + 1);
        leave(0);
    }
    pthread_join(thread, NULL);
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 || time(NULL) > deadline) {
            kill(child, SIGKILL);
            fprintf(stderr, "the body's child hung\n");
            abort();
        }
        sched_yield();
    }
}

int main(void) {
    /* A run that hangs is ended too, and counts as crashed. */
    setenv("ZEMBRIX_SWEEP_GUARD", "120", 0);
    (void)zembrix_fail_sweep_isolated(body, NULL, 4);
    return zembrix_fail_sweep_crashes() == 0 ? 0 : 1;
}

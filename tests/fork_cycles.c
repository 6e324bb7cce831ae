/* A host that loads the library, forks, unloads it and forks again, over and
 * over. Each load's first call installs the library's fork handlers; the
 * unload must take them away (a fork would otherwise call into unmapped
 * code), and the next load must install its own: each loaded fork is made
 * while another thread holds the registry lock, inside a realloc primitive
 * that takes its time, so a load without handlers leaves its child stuck.
 *
 *   fork_cycles LIBRARY plain|located
 *
 * Exit status 0 when every child did its work and every fork returned. */
#define _GNU_SOURCE /* syscall */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kCycles = 20 };
/* Far beyond what a child's few calls take under any sanitizer: a child
 * still running then is stuck in the library. */
static const int kChildBoundSeconds = 60;

typedef void (*warn_setter)(void (*)(const char *));
typedef void (*realloc_setter)(void *(*)(void *, size_t));
typedef int (*check_fn)(void);
typedef void *(*plain_malloc)(size_t);
typedef void *(*located_malloc)(size_t, const char *, int);
typedef void *(*plain_realloc)(void *, size_t);
typedef void *(*located_realloc)(void *, size_t, const char *, int);
typedef void (*plain_free)(void *);
typedef void (*located_free)(void *, const char *, int);

struct library {
    void *handle;
    int located;
    warn_setter set_warn;
    realloc_setter set_realloc;
    check_fn check;
    void *malloc_fn, *realloc_fn, *free_fn;
};

static void *lib_malloc(const struct library *lib, size_t size) {
    return lib->located ? ((located_malloc)lib->malloc_fn)(size, "fork_cycles.c", __LINE__)
                        : ((plain_malloc)lib->malloc_fn)(size);
}
static void *lib_realloc(const struct library *lib, void *block, size_t size) {
    return lib->located ? ((located_realloc)lib->realloc_fn)(block, size, "fork_cycles.c", __LINE__)
                        : ((plain_realloc)lib->realloc_fn)(block, size);
}
static void lib_free(const struct library *lib, void *block) {
    if (lib->located) {
        ((located_free)lib->free_fn)(block, "fork_cycles.c", __LINE__);
    } else {
        ((plain_free)lib->free_fn)(block);
    }
}

static void quiet(const char *text) { (void)text; }

/* A child leaves by the exit system call: ThreadSanitizer's exit would
 * report the parent's threads, which the child never had, as leaked. */
static void leave(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

static volatile sig_atomic_t g_armed, g_inside;
/* Called with the registry lock held. */
static void *slow_realloc(void *block, size_t size) {
    if (g_armed) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        g_armed = 0;
        __atomic_store_n(&g_inside, 1, __ATOMIC_SEQ_CST);
        nanosleep(&pause, NULL);
    }
    return realloc(block, size);
}

struct resize {
    const struct library *lib;
    void *block;
};
static void *resize_slowly(void *arg) {
    struct resize *job = arg;
    job->block = lib_realloc(job->lib, job->block, 3000);
    return NULL;
}

/* 0 when the child exited with status 0 within the bound. */
static int wait_child(pid_t child, const char *what) {
    time_t deadline = time(NULL) + kChildBoundSeconds;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        struct timespec pause = {0, 1000 * 1000};
        if (done == child) break;
        if (done < 0) {
            perror("waitpid");
            return -1;
        }
        if (time(NULL) > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fprintf(stderr, "%s: the child still ran after %d s: it hung inside the library\n", what,
                    kChildBoundSeconds);
            return -1;
        }
        nanosleep(&pause, NULL);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    fprintf(stderr, "%s: the child failed (status %d)\n", what, status);
    return -1;
}

/* The child of a loaded fork: the parent's block is its own, and the
 * library works as in any process. */
static void child_run(const struct library *lib, void *inherited) {
    void *own = lib_malloc(lib, 100);
    if (!own) leave(3);
    lib_free(lib, inherited);
    /* Its own block and the resizing thread's, which finished before the
     * fork could copy the process. */
    if (lib->check() != 2) leave(4);
    leave(0);
}

static int cycle(const char *path, int located, int round) {
    struct library lib;
    struct resize job;
    pthread_t thread;
    void *inherited;
    pid_t child;
    char what[64];
    lib.located = located;
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return -1;
    }
    lib.set_warn = (warn_setter)dlsym(lib.handle, "SetZembrixWarnProc");
    lib.set_realloc = (realloc_setter)dlsym(lib.handle, "set_zbx_realloc");
    lib.check = (check_fn)dlsym(lib.handle, "ZembrixCheckAndFree");
    lib.malloc_fn = dlsym(lib.handle, "xz_malloc");
    lib.realloc_fn = dlsym(lib.handle, "xz_realloc");
    lib.free_fn = dlsym(lib.handle, "xz_free");
    lib.set_warn(quiet);
    lib.set_realloc(slow_realloc);

    inherited = lib_malloc(&lib, 40);
    job.lib = &lib;
    job.block = lib_malloc(&lib, 20);
    if (!inherited || !job.block) return -1;
    g_inside = 0;
    g_armed = 1;
    if (pthread_create(&thread, NULL, resize_slowly, &job) != 0) return -1;
    while (!__atomic_load_n(&g_inside, __ATOMIC_SEQ_CST)) sched_yield();
    child = fork();
    if (child == 0) child_run(&lib, inherited);
    pthread_join(thread, NULL);
    snprintf(what, sizeof what, "cycle %d, loaded", round);
    if (child < 0 || wait_child(child, what) != 0) return -1;
    if (!job.block || lib.check() != 2) {
        fprintf(stderr, "%s: the parent's blocks were not as it left them\n", what);
        return -1;
    }
    if (dlclose(lib.handle) != 0) return -1;
    if (dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        fprintf(stderr, "%s stayed loaded after dlclose: the cycle would prove nothing\n", path);
        return -1;
    }

    /* Handlers left behind by the unload would run here, in the parent. */
    child = fork();
    if (child == 0) leave(0);
    snprintf(what, sizeof what, "cycle %d, unloaded", round);
    return child < 0 ? -1 : wait_child(child, what);
}

int main(int argc, char **argv) {
    int located, i;
    if (argc != 3) {
        fputs("usage: fork_cycles LIBRARY plain|located\n", stderr);
        return 2;
    }
    located = strcmp(argv[2], "located") == 0;
    for (i = 0; i < kCycles; ++i) {
        if (cycle(argv[1], located, i + 1) != 0) return 1;
    }
    printf("%s: %d load-fork-unload-fork cycles\n", argv[1], kCycles);
    return 0;
}

/* A host that stands in for the C library's fork-handler registry (it
 * defines __register_atfork, which pthread_atfork calls, and exports it, so
 * the loaded library's registration comes here first) in order to refuse
 * the library's registrations or hold one up while the host forks:
 *
 *   fork_install LIBRARY plain|located refused|before|after
 *
 *   refused  the first two registrations fail for want of memory: the next
 *            lock holds try again, and once one succeeds no hold tries
 *            again; a fork made while another thread holds the lock then
 *            leaves a working child.
 *   before   a fork made while the first call is about to record the
 *            handlers, with a second thread calling meanwhile: the second
 *            thread must not take the lock before they are recorded, and
 *            the child, where no thread is recording them, must work and
 *            record its own.
 *   after    a fork made once the handlers are recorded but before the first
 *            call has said so: the child ran them, so it must work without
 *            recording them again (recorded twice, its own fork would take
 *            the lock twice and hang).
 *
 * Exit status 0 when every check held. */
#define _GNU_SOURCE /* RTLD_NEXT, syscall */
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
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

/* Far beyond what a child's few calls take under any sanitizer: a child
 * still running then is stuck in the library. */
static const int kChildBoundSeconds = 60;

typedef int (*register_fn)(void (*)(void), void (*)(void), void (*)(void), void *);

enum hold { kHoldNone, kHoldBefore, kHoldAfter };
static int g_refusals;          /* registrations still to refuse */
static int g_hold;              /* enum hold: where the next registration waits */
static int g_registrations;     /* attempts, refused ones included */
static int g_waiting, g_go;     /* the held registration is waiting; it may go on */

static int load_int(int *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
static void store_int(int *word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

static void wait_for_go(void) {
    store_int(&g_waiting, 1);
    while (!load_int(&g_go)) sched_yield();
    store_int(&g_waiting, 0);
}

static int watched_register(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                            void *dso_handle, register_fn real) {
    int hold = load_int(&g_hold), rc;
    __atomic_add_fetch(&g_registrations, 1, __ATOMIC_SEQ_CST);
    if (load_int(&g_refusals) > 0) {
        __atomic_sub_fetch(&g_refusals, 1, __ATOMIC_SEQ_CST);
        return ENOMEM;
    }
    if (hold != kHoldNone) store_int(&g_hold, kHoldNone);
    if (hold == kHoldBefore) wait_for_go();
    rc = real(prepare, parent, child, dso_handle);
    if (hold == kHoldAfter) wait_for_go();
    return rc;
}

/* Set once the library is loaded: registrations before it (ThreadSanitizer
 * records its own handlers before its run time is ready for an instrumented
 * call) go straight to the C library. */
static int g_watching;

#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                      void *dso_handle) {
    static register_fn real;
    if (!real) real = (register_fn)dlsym(RTLD_NEXT, "__register_atfork");
    if (!g_watching) return real(prepare, parent, child, dso_handle);
    return watched_register(prepare, parent, child, dso_handle, real);
}

typedef void (*warn_setter)(void (*)(const char *));
typedef void (*realloc_setter)(void *(*)(void *, size_t));
typedef int (*check_fn)(void);
typedef void *(*plain_malloc)(size_t);
typedef void *(*located_malloc)(size_t, const char *, int);
typedef void *(*plain_realloc)(void *, size_t);
typedef void *(*located_realloc)(void *, size_t, const char *, int);
typedef void (*plain_free)(void *);
typedef void (*located_free)(void *, const char *, int);

static int g_located;
static check_fn g_check;
static void *g_malloc, *g_realloc, *g_free;

static void *lib_malloc(size_t size) {
    return g_located ? ((located_malloc)g_malloc)(size, "fork_install.c", __LINE__)
                     : ((plain_malloc)g_malloc)(size);
}
static void *lib_realloc(void *block, size_t size) {
    return g_located ? ((located_realloc)g_realloc)(block, size, "fork_install.c", __LINE__)
                     : ((plain_realloc)g_realloc)(block, size);
}
static void lib_free(void *block) {
    if (g_located) {
        ((located_free)g_free)(block, "fork_install.c", __LINE__);
    } else {
        ((plain_free)g_free)(block);
    }
}

static int g_warnings;
static void count_warning(const char *text) {
    (void)text;
    __atomic_add_fetch(&g_warnings, 1, __ATOMIC_SEQ_CST);
}

/* A child leaves by the exit system call: ThreadSanitizer's exit would
 * report the parent's threads, which the child never had, as leaked. */
static void leave(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

/* Called with the registry lock held: once armed, says so, takes its time
 * and moves the block (the child tells a finished resize by the old
 * address, which must no longer be registered). */
static int g_armed, g_inside;
static void *slow_realloc(void *block, size_t size) {
    if (block && __atomic_exchange_n(&g_armed, 0, __ATOMIC_SEQ_CST)) {
        struct timespec pause = {0, 50 * 1000 * 1000};
        void *moved = malloc(size);
        store_int(&g_inside, 1);
        nanosleep(&pause, NULL);
        if (moved) {
            size_t held = malloc_usable_size(block);
            memcpy(moved, block, held < size ? held : size);
            free(block);
        }
        return moved;
    }
    return realloc(block, size);
}

static int wait_child(pid_t child, const char *what) {
    time_t deadline = time(NULL) + kChildBoundSeconds;
    int status = 0;
    for (;;) {
        struct timespec pause = {0, 1000 * 1000};
        pid_t done = waitpid(child, &status, WNOHANG);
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
    if (WIFEXITED(status)) {
        fprintf(stderr, "%s: the child failed (exit status %d)\n", what, WEXITSTATUS(status));
    } else {
        fprintf(stderr, "%s: the child was killed by signal %d\n", what, WTERMSIG(status));
    }
    return -1;
}

static void *resize_slowly(void *arg) {
    void **block = arg;
    *block = lib_realloc(*block, 3000);
    return NULL;
}

/* The child of a fork made while another thread holds the lock, inside the
 * slow primitive: the resize was finished before the fork copied the
 * process, so the old block is no longer registered. */
static void held_child(void *old) {
    void *own = lib_malloc(64);
    if (!own) leave(20);
    lib_free(own);
    lib_free(old);
    if (load_int(&g_warnings) != 1) leave(21);
    leave(0);
}

/* Forks while another thread holds the registry lock; 0 when the child works. */
static int fork_while_held(const char *what) {
    void *block = lib_malloc(20), *old = block;
    pthread_t thread;
    pid_t child;
    int outcome;
    if (!block) return -1;
    store_int(&g_warnings, 0);
    store_int(&g_inside, 0);
    store_int(&g_armed, 1);
    if (pthread_create(&thread, NULL, resize_slowly, &block) != 0) return -1;
    while (!load_int(&g_inside)) sched_yield();
    child = fork();
    if (child == 0) held_child(old);
    pthread_join(thread, NULL);
    outcome = child < 0 ? -1 : wait_child(child, what);
    if (!block) return -1;
    lib_free(block);
    return outcome;
}

static int refused(void) {
    void *block;
    store_int(&g_refusals, 2);
    /* Three holds of the lock, none of them an allocation: each tries. */
    g_check();
    lib_free(&block); /* not the library's: refused, under the lock */
    block = lib_realloc(NULL, 10);
    if (load_int(&g_registrations) != 3) {
        fprintf(stderr, "refused: %d registrations after two refusals and a success, not 3\n",
                load_int(&g_registrations));
        return -1;
    }
    for (int i = 0; i < 10; ++i) lib_free(lib_malloc(8));
    lib_free(block);
    if (load_int(&g_registrations) != 3) {
        fprintf(stderr, "refused: the handlers were recorded again (%d registrations)\n",
                load_int(&g_registrations));
        return -1;
    }
    return fork_while_held("refused, then recorded");
}

static void *first_call(void *arg) {
    *(void **)arg = lib_malloc(16);
    return NULL;
}

static int g_second_started, g_second_done;
static void *second_call(void *arg) {
    store_int(&g_second_started, 1);
    *(void **)arg = lib_realloc(NULL, 24);
    store_int(&g_second_done, 1);
    return NULL;
}

/* The child of a fork made mid-registration: `recorded` says whether the
 * handlers were recorded before the fork. */
static void mid_child(int recorded) {
    int before = load_int(&g_registrations);
    pid_t grandchild;
    /* The first call's block was not entered yet: the child's own is the
     * only one. */
    if (!lib_malloc(100)) leave(30);
    if (g_check() != 1) leave(31);
    if (load_int(&g_registrations) != before + (recorded ? 0 : 1)) leave(recorded ? 32 : 33);
    /* The child's own fork: with the handlers recorded twice it would hang
     * here, taking the lock a second time. */
    grandchild = fork();
    if (grandchild == 0) {
        lib_free(lib_malloc(8));
        leave(0);
    }
    if (grandchild < 0 || wait_child(grandchild, "the child's own fork") != 0) leave(34);
    leave(0);
}

static int mid(int hold) {
    pthread_t first, second;
    void *first_block = NULL, *second_block = NULL;
    pid_t child;
    int outcome;
    store_int(&g_hold, hold);
    if (pthread_create(&first, NULL, first_call, &first_block) != 0) return -1;
    while (!load_int(&g_waiting)) sched_yield();
    if (hold == kHoldBefore) {
        /* Held up before recording: a call of another thread must wait for
         * it rather than take the lock unprotected. */
        if (pthread_create(&second, NULL, second_call, &second_block) != 0) return -1;
        while (!load_int(&g_second_started)) sched_yield();
        for (int i = 0; i < 1000; ++i) sched_yield();
        if (load_int(&g_second_done)) {
            fprintf(stderr, "before: another thread's call went through before the handlers were recorded\n");
            return -1;
        }
    }
    child = fork();
    if (child == 0) mid_child(hold == kHoldAfter);
    outcome = child < 0 ? -1 : wait_child(child, hold == kHoldBefore ? "before" : "after");
    store_int(&g_go, 1);
    pthread_join(first, NULL);
    if (hold == kHoldBefore) pthread_join(second, NULL);
    if (outcome != 0) return -1;
    if (!first_block || (hold == kHoldBefore && !second_block)) return -1;
    lib_free(first_block);
    if (second_block) lib_free(second_block);
    if (load_int(&g_registrations) != 1) {
        fprintf(stderr, "%d registrations in the parent, not 1\n", load_int(&g_registrations));
        return -1;
    }
    return fork_while_held("after the held registration");
}

int main(int argc, char **argv) {
    void *handle;
    int outcome;
    if (argc != 4) {
        fputs("usage: fork_install LIBRARY plain|located refused|before|after\n", stderr);
        return 2;
    }
    g_located = strcmp(argv[2], "located") == 0;
    handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    g_watching = 1;
    if (!handle) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    ((warn_setter)dlsym(handle, "SetZembrixWarnProc"))(count_warning);
    ((realloc_setter)dlsym(handle, "set_zbx_realloc"))(slow_realloc);
    g_check = (check_fn)dlsym(handle, "ZembrixCheckAndFree");
    g_malloc = dlsym(handle, "xz_malloc");
    g_realloc = dlsym(handle, "xz_realloc");
    g_free = dlsym(handle, "xz_free");
    if (strcmp(argv[3], "refused") == 0) {
        outcome = refused();
    } else if (strcmp(argv[3], "before") == 0) {
        outcome = mid(kHoldBefore);
    } else if (strcmp(argv[3], "after") == 0) {
        outcome = mid(kHoldAfter);
    } else {
        fprintf(stderr, "unknown case %s\n", argv[3]);
        return 2;
    }
    if (outcome != 0) return 1;
    if (g_check() != 0) {
        fputs("blocks were left registered\n", stderr);
        return 1;
    }
    printf("%s: %s\n", argv[1], argv[3]);
    return 0;
}

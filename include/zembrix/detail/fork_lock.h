/*
 * zembrix/detail/fork_lock.h - the helpers' spin lock (zembrix/detail/sync.h)
 * made safe across fork: fork handlers take it before the process is copied
 * and free it in the parent and in the child, so that a child forked while
 * another thread holds it finds it free and what it guards whole. Windows
 * has no fork: there the lock is the plain spin lock.
 *
 * Each lock installs its handlers once per process, race-free, from the
 * first thread that watches it: one installs, the others wait for it, and a
 * child forked while another thread was installing finishes the
 * installation itself (it has no such thread). Installed twice, the
 * handlers would take the lock twice in one fork. A refusal (no memory)
 * leaves the next watch to try again.
 *
 * Installed outside every lock some fork handler takes (the library's, or
 * one of these): the C library holds its own handler lock while it runs
 * the handlers, and a thread that asks it to install under such a lock
 * waits for a fork that waits for that lock. So at load; a take watches
 * too, for a process whose installation at load was refused (no memory),
 * and that one may come under another lock.
 *
 * The order. glibc runs the handlers that take the locks in the reverse of
 * their installation; the fork must take an outer lock before an inner
 * one, or it holds the inner while a thread that holds the outer waits for
 * it. Outer to inner:
 *   1. the library's own lock: it calls the helpers' procedures under it,
 *      and installs its handlers at its first use;
 *   2. a collector's own lock (the listener's, the at-exit check's,
 *      zembrix/report.h's, the sweep's); the hooks' lock stands beside them
 *      and holds no other;
 *   3. the tally's (zembrix/detail/collect/tally.h);
 *   4. the settings' (zembrix/detail/collect/settings.h).
 * So each lock is watched at load, by a constructor of each file that holds
 * it, before anything can use the library; and a collector watches the
 * tally's and the settings' before its own (zembrix_collect_watch_forks).
 * A module loaded after the library's first use installs after it: see
 * docs/c.md ("Threads and fork") for what that leaves.
 */
#ifndef ZEMBRIX_DETAIL_FORK_LOCK_H
#define ZEMBRIX_DETAIL_FORK_LOCK_H

#include <zembrix/detail/sync.h>

#if !defined(_WIN32) || defined(__CYGWIN__)
#  define ZEMBRIX_FORK_LOCK_FORKS_ 1
#  include <pthread.h>
#  include <unistd.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zembrix_fork_lock {
    volatile long word; /* the spin lock: 0 when free */
    int handlers;       /* 0: not installed, 1: being installed, 2: installed */
    int installer;      /* the process a thread installs them in */
} zembrix_fork_lock;

#define ZEMBRIX_FORK_LOCK_INIT \
  { 0, 0, 0 }

ZEMBRIX_SYNC_FN_ void zembrix_fork_lock_take(zembrix_fork_lock *lock) { zembrix_sync_lock(&lock->word); }
ZEMBRIX_SYNC_FN_ void zembrix_fork_lock_give(zembrix_fork_lock *lock) { zembrix_sync_unlock(&lock->word); }

#ifdef ZEMBRIX_FORK_LOCK_FORKS_

/* The child's handler: it has one thread, the one that forked, which holds
 * the lock. The handlers ran, so they are installed here whatever the fork
 * copied. */
ZEMBRIX_SYNC_FN_ void zembrix_fork_lock_forked_(zembrix_fork_lock *lock) {
    zembrix_sync_store_int(&lock->handlers, 2);
    zembrix_fork_lock_give(lock);
}

/* The caller has made itself the installer. */
ZEMBRIX_SYNC_FN_ void zembrix_fork_lock_install_(zembrix_fork_lock *lock, zembrix_sync_proc before,
                                                 zembrix_sync_proc parent, zembrix_sync_proc child) {
    const int installed = pthread_atfork(before, parent, child) == 0;
    zembrix_sync_store_int(&lock->handlers, installed ? 2 : 0);
}

ZEMBRIX_SYNC_FN_ void zembrix_fork_lock_watch_(zembrix_fork_lock *lock, zembrix_sync_proc before,
                                               zembrix_sync_proc parent, zembrix_sync_proc child) {
    const int self = (int)getpid();
    for (;;) {
        int seen = zembrix_sync_load_int(&lock->handlers);
        if (seen == 2) return;
        if (seen == 0) {
            /* Named before the state says installing, so whoever sees that
             * state sees the process too; every thread names the same. */
            zembrix_sync_store_int(&lock->installer, self);
            if (zembrix_sync_compare_exchange_int(&lock->handlers, &seen, 1)) {
                zembrix_fork_lock_install_(lock, before, parent, child);
                return;
            }
            continue;
        }
        /* Being installed: by a thread of this process, or of the one that
         * forked this one, where it does not exist. */
        seen = zembrix_sync_load_int(&lock->installer);
        if (seen != self && zembrix_sync_compare_exchange_int(&lock->installer, &seen, self)) {
            zembrix_fork_lock_install_(lock, before, parent, child);
            return;
        }
        zembrix_sync_yield();
    }
}

/* Defines NAME_watch_forks(void), which installs the handlers of the lock
 * `lock` (an lvalue of type zembrix_fork_lock, the same in every expansion
 * of one process) once. `fn` is how the functions are declared. */
#  define ZEMBRIX_FORK_LOCK_HANDLERS(fn, name, lock)                                              \
    fn void name##_before_fork_(void) { zembrix_fork_lock_take(&(lock)); }                        \
    fn void name##_after_fork_(void) { zembrix_fork_lock_give(&(lock)); }                         \
    fn void name##_forked_(void) { zembrix_fork_lock_forked_(&(lock)); }                          \
    fn void name##_watch_forks(void) {                                                            \
      if (zembrix_sync_load_int(&(lock).handlers) == 2) return;                                   \
      zembrix_fork_lock_watch_(&(lock), name##_before_fork_, name##_after_fork_, name##_forked_); \
    }

/* Has `watch` (a procedure that installs handlers) run at load, ahead of
 * the module's ordinary constructors and static objects: one of them that
 * allocates through the library installs the library's handler, which must
 * come after these. */
#  define ZEMBRIX_FORK_LOCK_AT_LOAD(name, watch)                                 \
    static void name##_at_load_(void) __attribute__((constructor(101), unused)); \
    static void name##_at_load_(void) { watch(); }

#else

#  define ZEMBRIX_FORK_LOCK_HANDLERS(fn, name, lock) \
    fn void name##_watch_forks(void) { (void)&(lock); }
#  define ZEMBRIX_FORK_LOCK_AT_LOAD(name, watch)

#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_DETAIL_FORK_LOCK_H */

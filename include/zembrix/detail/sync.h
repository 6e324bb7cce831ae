/*
 * zembrix/detail/sync.h - what the helpers share between threads: atomic
 * loads, stores, exchanges and additions of the words they keep (int, long,
 * pointers), a yield, and the small lock they guard their memory with.
 * Chosen per compiler here, and only here: GCC and Clang (MinGW too) with
 * their __atomic built-ins, which ThreadSanitizer sees; MSVC with its
 * Interlocked intrinsics, each of them a full barrier. C99 and C++11 on.
 *
 * Each function names its order where it is not the usual one: a load
 * acquires and a store releases unless its name says relaxed or seq_cst.
 *
 * The lock is a long, 0 when free: whoever swaps in 1 for 0 holds it, and a
 * waiter yields its time slice until it reads the word free again, so a
 * holder the scheduler put aside runs again. Never taken twice by one
 * thread; held only around short work on the C library's memory.
 */
#ifndef ZEMBRIX_DETAIL_SYNC_H
#define ZEMBRIX_DETAIL_SYNC_H

#include <stddef.h>
#include <stdint.h>

/* The compilers' own spelling of inline, which a C89 build (-std=c89,
 * without -pedantic) takes too, as the helpers did before this header. */
#if defined(__GNUC__) || defined(__clang__)
#  define ZEMBRIX_SYNC_GNU_ 1
#  define ZEMBRIX_SYNC_FN_ static __inline__
#elif defined(_MSC_VER)
#  include <intrin.h>
#  define ZEMBRIX_SYNC_FN_ static __inline
#else
#  error "zembrix/detail/sync.h needs GCC, Clang or MSVC atomics"
#endif

#if !defined(_WIN32) && !defined(__CYGWIN__)
#  include <sched.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) || defined(__CYGWIN__)
/* As <windows.h> declares it, which this header does not pull in. */
__declspec(dllimport) int __stdcall SwitchToThread(void);
#endif

/* A procedure, whatever its signature: cast to it and back. */
typedef void (*zembrix_sync_proc)(void);

#ifdef ZEMBRIX_SYNC_GNU_

ZEMBRIX_SYNC_FN_ int zembrix_sync_load_int(const volatile int *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_int(volatile int *word, int value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
ZEMBRIX_SYNC_FN_ int zembrix_sync_load_int_seq_cst(const volatile int *word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_int_seq_cst(volatile int *word, int value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}
/* The additions give back the value before. */
ZEMBRIX_SYNC_FN_ int zembrix_sync_add_int_seq_cst(volatile int *word, int delta) {
    return __atomic_fetch_add(word, delta, __ATOMIC_SEQ_CST);
}
ZEMBRIX_SYNC_FN_ int zembrix_sync_add_int_release(volatile int *word, int delta) {
    return __atomic_fetch_add(word, delta, __ATOMIC_RELEASE);
}
/* 1 when *word held *expected and now holds `desired`; else 0, and
 * *expected is what *word held. Acquires either way. */
ZEMBRIX_SYNC_FN_ int zembrix_sync_compare_exchange_int(volatile int *word, int *expected, int desired) {
    return __atomic_compare_exchange_n(word, expected, desired, 0, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE) ? 1 : 0;
}

ZEMBRIX_SYNC_FN_ long zembrix_sync_load_long(const volatile long *word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_load_long_relaxed(const volatile long *word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_long(volatile long *word, long value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
/* The exchange and the additions give back the value before. */
ZEMBRIX_SYNC_FN_ long zembrix_sync_exchange_long(volatile long *word, long value) {
    return __atomic_exchange_n(word, value, __ATOMIC_ACQ_REL);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_add_long(volatile long *word, long delta) {
    return __atomic_fetch_add(word, delta, __ATOMIC_ACQ_REL);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_add_long_relaxed(volatile long *word, long delta) {
    return __atomic_fetch_add(word, delta, __ATOMIC_RELAXED);
}

ZEMBRIX_SYNC_FN_ void *zembrix_sync_load_ptr(void *const volatile *word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_ptr(void *volatile *word, void *value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
ZEMBRIX_SYNC_FN_ uintptr_t zembrix_sync_load_uintptr(const volatile uintptr_t *word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_uintptr(volatile uintptr_t *word, uintptr_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
ZEMBRIX_SYNC_FN_ zembrix_sync_proc zembrix_sync_load_proc(const volatile zembrix_sync_proc *word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_proc(volatile zembrix_sync_proc *word, zembrix_sync_proc value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

/* Swaps in 1 and acquires: 1 when the lock was free, and is now held. */
ZEMBRIX_SYNC_FN_ int zembrix_sync_try_lock(volatile long *word) {
    return __atomic_exchange_n(word, 1L, __ATOMIC_ACQUIRE) == 0;
}

#else /* MSVC: an int and a long are one width there */

ZEMBRIX_SYNC_FN_ int zembrix_sync_load_int(const volatile int *word) {
    return (int)_InterlockedCompareExchange((volatile long *)word, 0, 0);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_int(volatile int *word, int value) {
    (void)_InterlockedExchange((volatile long *)word, value);
}
ZEMBRIX_SYNC_FN_ int zembrix_sync_load_int_seq_cst(const volatile int *word) { return zembrix_sync_load_int(word); }
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_int_seq_cst(volatile int *word, int value) {
    zembrix_sync_store_int(word, value);
}
ZEMBRIX_SYNC_FN_ int zembrix_sync_add_int_seq_cst(volatile int *word, int delta) {
    return (int)_InterlockedExchangeAdd((volatile long *)word, delta);
}
ZEMBRIX_SYNC_FN_ int zembrix_sync_add_int_release(volatile int *word, int delta) {
    return zembrix_sync_add_int_seq_cst(word, delta);
}
ZEMBRIX_SYNC_FN_ int zembrix_sync_compare_exchange_int(volatile int *word, int *expected, int desired) {
    const int seen = (int)_InterlockedCompareExchange((volatile long *)word, desired, *expected);
    if (seen == *expected) return 1;
    *expected = seen;
    return 0;
}

ZEMBRIX_SYNC_FN_ long zembrix_sync_load_long(const volatile long *word) {
    return _InterlockedCompareExchange((volatile long *)word, 0, 0);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_load_long_relaxed(const volatile long *word) { return zembrix_sync_load_long(word); }
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_long(volatile long *word, long value) {
    (void)_InterlockedExchange(word, value);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_exchange_long(volatile long *word, long value) {
    return _InterlockedExchange(word, value);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_add_long(volatile long *word, long delta) {
    return _InterlockedExchangeAdd(word, delta);
}
ZEMBRIX_SYNC_FN_ long zembrix_sync_add_long_relaxed(volatile long *word, long delta) {
    return _InterlockedExchangeAdd(word, delta);
}

ZEMBRIX_SYNC_FN_ void *zembrix_sync_load_ptr(void *const volatile *word) {
    return _InterlockedCompareExchangePointer((void *volatile *)word, NULL, NULL);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_ptr(void *volatile *word, void *value) {
    (void)_InterlockedExchangePointer(word, value);
}
ZEMBRIX_SYNC_FN_ uintptr_t zembrix_sync_load_uintptr(const volatile uintptr_t *word) {
    return (uintptr_t)zembrix_sync_load_ptr((void *const volatile *)word);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_uintptr(volatile uintptr_t *word, uintptr_t value) {
    zembrix_sync_store_ptr((void *volatile *)word, (void *)value);
}
ZEMBRIX_SYNC_FN_ zembrix_sync_proc zembrix_sync_load_proc(const volatile zembrix_sync_proc *word) {
    return (zembrix_sync_proc)zembrix_sync_load_ptr((void *const volatile *)word);
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_store_proc(volatile zembrix_sync_proc *word, zembrix_sync_proc value) {
    zembrix_sync_store_ptr((void *volatile *)word, (void *)value);
}

ZEMBRIX_SYNC_FN_ int zembrix_sync_try_lock(volatile long *word) { return _InterlockedExchange(word, 1L) == 0; }

#endif

/* Gives up the rest of the time slice. */
ZEMBRIX_SYNC_FN_ void zembrix_sync_yield(void) {
#if defined(_WIN32) || defined(__CYGWIN__)
    (void)SwitchToThread();
#else
    (void)sched_yield();
#endif
}

/* Reads the word before swapping again, so that waiters share its cache
 * line until the holder frees it. */
ZEMBRIX_SYNC_FN_ void zembrix_sync_lock(volatile long *word) {
    while (!zembrix_sync_try_lock(word)) {
        while (zembrix_sync_load_long_relaxed(word) != 0) zembrix_sync_yield();
    }
}
ZEMBRIX_SYNC_FN_ void zembrix_sync_unlock(volatile long *word) { zembrix_sync_store_long(word, 0L); }

#ifdef __cplusplus
} /* extern "C" */
#endif

#undef ZEMBRIX_SYNC_GNU_

#endif /* ZEMBRIX_DETAIL_SYNC_H */

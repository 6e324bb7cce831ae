#ifndef ZEMBRIX_PLATFORM_POSIX_H
#define ZEMBRIX_PLATFORM_POSIX_H

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zembrix::platform {

// std::atomic rather than inline assembly so that ThreadSanitizer sees the
// lock's synchronisation.
using LockWord = std::atomic<uint32_t>;

inline uint32_t Exchange(LockWord *word, uint32_t value) {
    // acq_rel: an exchange that takes the lock acquires, one that frees it
    // releases; a single order serves both.
    return word->exchange(value, std::memory_order_acq_rel);
}

// Freeing the lock needs no read of the old value, and a release store is a
// plain store on x86: the exchange's full fence would cost as much again as
// taking the lock, on every call.
inline void Unlock(LockWord *word) { word->store(0, std::memory_order_release); }

inline uint32_t Peek(const LockWord *word) { return word->load(std::memory_order_relaxed); }

// Hints that start a cache miss early. They never fault and read nothing the
// program can see, so an address need not be valid.
inline void Prefetch(const void *address) { __builtin_prefetch(address, 0, 3); }
inline void PrefetchForWrite(const void *address) { __builtin_prefetch(address, 1, 3); }

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline void YieldSlice() { sched_yield(); }

// Zeroed pages straight from the operating system, for the address index:
// its memory never goes through the host's primitives. Null when refused.
inline void *MapPages(size_t bytes) {
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}
inline void UnmapPages(void *pages, size_t bytes) { munmap(pages, bytes); }

// Tells a process from the one it was forked from.
using ProcessId = pid_t;
inline ProcessId ThisProcess() { return getpid(); }

// A process can be forked here, so the registry lock must be taken around
// every fork (fork_handlers.h). Windows has no fork: there the macro stays
// undefined and nothing is installed.
#define ZBX_PLATFORM_FORKS 1

// Calls `before` in the forking thread ahead of every fork, and `in_parent`
// or `in_child` after it. glibc ties the handlers to the object that calls
// (pthread_atfork passes the caller's __dso_handle, from libc_nonshared.a)
// and drops them when that object is unloaded, in the __cxa_finalize its
// unload runs; musl never unloads. So handlers installed from here never
// outlive the library. Needs nothing but the C library: glibc 2.34 and
// later have all of pthread in libc, and pthread_atfork has been in
// libc_nonshared.a (which the C library's link script brings in) since 2.3. False when
// the handlers could not be recorded (no memory).
inline bool OnFork(void (*before)(), void (*in_parent)(), void (*in_child)()) {
    return pthread_atfork(before, in_parent, in_child) == 0;
}

}  // namespace zembrix::platform

#endif

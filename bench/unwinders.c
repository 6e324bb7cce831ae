/* unwinders.c - the candidates of unwinders.h. */
#define _GNU_SOURCE
#include "unwinders.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <libunwind.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unwind.h>

#define CAPTURE __attribute__((noinline, optimize("no-optimize-sibling-calls")))
enum { RAW_MAX = 96 };

static int drop_into(void **frames, int max, void **raw, int count, int drop) {
    int i, n = count - drop;
    if (n > max) n = max;
    for (i = 0; i < n; ++i) frames[i] = raw[drop + i];
    return n < 0 ? 0 : n;
}

static int clamp_raw(int max, int drop) {
    const int want = max + drop;
    return want > RAW_MAX ? RAW_MAX : want;
}

/* glibc: its first entry is in its caller, this function. */
CAPTURE int capture_libc(void **frames, int max, int skip) {
    void *raw[RAW_MAX];
    const int count = backtrace(raw, clamp_raw(max, 1 + skip));
    return drop_into(frames, max, raw, count, 1 + skip);
}

/* libgcc: the first frame handed to the callback is the caller of
 * _Unwind_Backtrace, this function. */
struct gcc_walk {
    void **frames;
    int max, drop, count;
};
static _Unwind_Reason_Code gcc_step(struct _Unwind_Context *context, void *data) {
    struct gcc_walk *walk = (struct gcc_walk *)data;
    const uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    if (walk->drop > 0) {
        --walk->drop;
        return _URC_NO_REASON;
    }
    walk->frames[walk->count++] = (void *)ip;
    return walk->count == walk->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}
CAPTURE int capture_libgcc(void **frames, int max, int skip) {
    struct gcc_walk walk;
    if (max <= 0) return 0;
    walk.frames = frames;
    walk.max = max;
    walk.drop = 1 + skip;
    walk.count = 0;
    _Unwind_Backtrace(gcc_step, &walk);
    __asm__ volatile("" ::: "memory");
    return walk.count;
}

/* libunwind, through dlsym; its names are the header's macros spelt out. */
#define UNW_NAME_(x) #x
#define UNW_NAME(x) UNW_NAME_(x)
static int (*unw_trace)(void **, int);
static int unw_drop = 1;
CAPTURE int capture_libunwind(void **frames, int max, int skip) {
    void *raw[RAW_MAX];
    int count;
    if (!unw_trace) return 0;
    count = unw_trace(raw, clamp_raw(max, unw_drop + skip));
    return drop_into(frames, max, raw, count, unw_drop + skip);
}

/* The rbp chain, bounded by this thread's stack so that a register that
 * code without frame pointers uses for data ends the walk, not the
 * process. The bounds are read once per thread (pthread_getattr_np is not
 * async-signal-safe: unwinders_init reads them for its thread). */
__thread uintptr_t unwinders_stack_high;
void unwinders_read_stack_bounds(void) {
    pthread_attr_t attr;
    void *low;
    size_t size;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) unwinders_stack_high = (uintptr_t)low + size;
    pthread_attr_destroy(&attr);
}
CAPTURE int capture_fp(void **frames, int max, int skip) {
    uintptr_t *frame = (uintptr_t *)__builtin_frame_address(0);
    int count = 0;
    if (!unwinders_stack_high) unwinders_read_stack_bounds();
    while (count < max) {
        uintptr_t *next;
        const uintptr_t ret = frame[1];
        if (ret == 0) break;
        if (skip > 0)
            --skip;
        else
            frames[count++] = (void *)ret;
        next = (uintptr_t *)frame[0];
        if (next <= frame || (uintptr_t)next >= unwinders_stack_high || ((uintptr_t)next & 7) != 0) break;
        frame = next;
    }
    return count;
}

const char *const unwinder_names[UNWINDER_COUNT] = {"libc", "libgcc", "libunwind", "fp", "rules"};
const capture_fn unwinders[UNWINDER_COUNT] = {capture_libc, capture_libgcc, capture_libunwind, capture_fp,
                                               capture_rules};

/* How many of libunwind's entries come before the return address of the
 * function that called it (that function's own included). */
__attribute__((noinline, optimize("no-optimize-sibling-calls"))) static int unw_leading(void) {
    void *raw[8];
    void *const self = __builtin_return_address(0);
    const int count = unw_trace(raw, 8);
    int i;
    for (i = 0; i < count; ++i)
        if (raw[i] == self) return i;
    return 1;
}

int unwinders_init(void) {
    void *frames[4];
    int i;
    void *handle = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    unwinders_read_stack_bounds();
    unwind_rules_init();
    if (handle) {
        int (*policy)(unw_addr_space_t, unw_caching_policy_t) =
            (int (*)(unw_addr_space_t, unw_caching_policy_t))dlsym(handle, UNW_NAME(unw_set_caching_policy));
        int (*cache_size)(unw_addr_space_t, size_t, int) =
            (int (*)(unw_addr_space_t, size_t, int))dlsym(handle, UNW_NAME(unw_set_cache_size));
        unw_addr_space_t *local = (unw_addr_space_t *)dlsym(handle, UNW_NAME(unw_local_addr_space));
        unw_trace = (int (*)(void **, int))dlsym(handle, "unw_backtrace");
        /* UNWINDERS_LIBUNWIND_DEFAULTS set: its own defaults, to weigh
         * what the policy buys. */
        if (!getenv("UNWINDERS_LIBUNWIND_DEFAULTS")) {
            if (policy && local) policy(*local, UNW_CACHE_PER_THREAD);
            if (cache_size && local) cache_size(*local, 1024, 0);
        }
        if (unw_trace) unw_drop = unw_leading();
    }
    for (i = 0; i < UNWINDER_COUNT; ++i) unwinders[i](frames, 4, 0);
    if (!unw_trace) {
        fprintf(stderr, "unwinders: libunwind.so.8 not loaded (%s)\n", handle ? "no unw_backtrace" : dlerror());
        return -1;
    }
    return 0;
}

/*
 * unwinders.h - five ways to take the return addresses of a call stack, as
 * candidates for the hooks' stacks (bench/unwind_bench.c, xml_unwind_client.c,
 * unwind_check.c; figures in docs/performance.md, "Choosing the unwinder").
 *
 * Every capture_X(frames, max, skip) stores up to `max` return addresses,
 * innermost first, and gives back how many. With skip 0, frames[0] is the
 * return address of the capture call itself (an address in its caller);
 * each skip drops one more frame, so a hook that captures with skip 1
 * starts at the code that called the hook.
 *
 * libunwind is opened with dlopen, RTLD_LOCAL, never linked: its library
 * defines _Unwind_Backtrace and a weak backtrace of its own, and a program
 * linked with it would have those in place of libgcc's and glibc's, and so
 * measure libunwind three times.
 */
#ifndef ZEMBRIX_BENCH_UNWINDERS_H
#define ZEMBRIX_BENCH_UNWINDERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { UNWINDER_LIBC, UNWINDER_LIBGCC, UNWINDER_LIBUNWIND, UNWINDER_FP, UNWINDER_RULES, UNWINDER_COUNT };

typedef int (*capture_fn)(void **frames, int max, int skip);

int capture_libc(void **frames, int max, int skip);      /* glibc's backtrace */
int capture_libgcc(void **frames, int max, int skip);    /* libgcc's _Unwind_Backtrace */
int capture_libunwind(void **frames, int max, int skip); /* libunwind's unw_backtrace, cached */
int capture_fp(void **frames, int max, int skip);        /* the rbp chain */
int capture_rules(void **frames, int max, int skip);     /* frame rules kept per address (unwind_rules.c) */

/* Why a walk of capture_rules took the rest of its stack from libunwind. */
enum {
    RULES_WHY_NONE,
    RULES_WHY_NO_FDE,     /* no unwind table holds the address */
    RULES_WHY_SIGNAL,     /* a signal frame (the CIE's S) */
    RULES_WHY_TABLES,     /* a CIE or FDE it could not read */
    RULES_WHY_CFA_REG,    /* the CFA is not rsp or rbp plus an offset */
    RULES_WHY_EXPRESSION, /* the CFA is an expression */
    RULES_WHY_RBP,        /* rbp is kept elsewhere than at CFA plus an offset */
    RULES_WHY_RETURN,     /* the return address is not at CFA-8 */
    RULES_WHY_OTHER,      /* an instruction it does not read */
    RULES_WHY_BOUNDS,     /* a step would read outside the thread's stack */
    RULES_WHY_COUNT
};
extern const char *const rules_why_names[RULES_WHY_COUNT];
struct unwind_rules_stats {
    unsigned long fallbacks[RULES_WHY_COUNT]; /* walks, by the reason */
    unsigned long found;                      /* rules looked up in the tables */
    unsigned long disagreed;                  /* fallbacks whose first frames were not libunwind's */
};
void unwind_rules_stats(struct unwind_rules_stats *stats);
/* Reads UNWINDERS_RULES_KEEP (set: keep the rules across dlclose); called
 * by unwinders_init. */
void unwind_rules_init(void);

/* The top of this thread's stack, for the walks that read it: read once
 * per thread (pthread_getattr_np is not async-signal-safe: unwinders_init
 * reads it for its thread); 0 until read. */
extern __thread uintptr_t unwinders_stack_high;
void unwinders_read_stack_bounds(void);

extern const char *const unwinder_names[UNWINDER_COUNT];
extern const capture_fn unwinders[UNWINDER_COUNT];

/* Loads libunwind (setting its cache per thread, unless the environment
 * has UNWINDERS_LIBUNWIND_DEFAULTS) and warms every candidate
 * on this thread, outside any measurement or signal handler; -1 and a
 * message when libunwind cannot be loaded (capture_libunwind then gives 0). */
int unwinders_init(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * workload.h - the allocation pattern every benchmark shares, so that the C
 * library, the two Zembrix libraries and the other leak checkers all see the
 * same sequence of requests.
 *
 * Sizes are log-uniform from 8 to 512 bytes: each doubling (8-16, 16-32, ...,
 * 256-512) is equally likely and sizes are uniform within it, so half the
 * requests are 64 bytes or less and the mean is about 126 bytes - the usual
 * skew of small-object heaps. The generator is splitmix64 from a fixed seed.
 *
 * Plain C99, used by the C churn program and the C++ micro-benchmarks.
 */
#ifndef ZEMBRIX_BENCH_WORKLOAD_H
#define ZEMBRIX_BENCH_WORKLOAD_H

#include <stddef.h>
#include <stdint.h>

#define ZB_SEED 0x5EEDB10Cull
#define ZB_MIN_SIZE 8u
#define ZB_MAX_SIZE 512u

static inline uint64_t zb_next(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* One size from one random word: the low bits choose the doubling, the high
 * bits the place within it. */
static inline size_t zb_size(uint64_t r) {
    const unsigned octave = (unsigned)(r % 6u);     /* 8 << 6 == 512 */
    const size_t low = (size_t)ZB_MIN_SIZE << octave;
    return low + (size_t)((r >> 32) % (low + 1u));  /* low .. 2 * low */
}

/* A uniform pick among `n` live blocks (n < 2^32), without a division. */
static inline size_t zb_pick(uint64_t r, size_t n) {
    return (size_t)(((r >> 32) * (uint64_t)n) >> 32);
}

#endif

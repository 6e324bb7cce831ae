/*
 * registry_floor.h - NOT ZEMBRIX: a benchmark-only floor for the threaded
 * churn (bench/churn.c built with CHURN_FLOOR).
 *
 * The registry steps the design prescribes and nothing else: one lock word
 * taken with an atomic exchange and the library's backoff (src/lock.cpp), a
 * slot table with new entries at its top, grown 1,024 slots at a time, a
 * header in front of each block naming its slot, release by that slot, the
 * top lowered past empty slots, and a compaction every max(1,024, half the
 * live blocks) registrations. No address index: a release trusts the
 * pointer, so a foreign or repeated one is not caught, and there is no
 * report, no primitives, no fork handling. What it costs is what any
 * implementation of the design pays; the libraries' figures are read as a
 * fraction of it.
 */
#ifndef ZEMBRIX_BENCH_REGISTRY_FLOOR_H
#define ZEMBRIX_BENCH_REGISTRY_FLOOR_H

#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>

enum { FLOOR_HEADER = 16, FLOOR_TABLE_STEP = 1024, FLOOR_COMPACT_STEP = 1024 };

static struct {
    _Alignas(64) atomic_uint lock;
    _Alignas(64) void **table;
    int32_t capacity;
    int32_t count;
    int64_t total_allocations;
    int64_t compact_at;
} floor_registry = {0, NULL, 0, 0, 0, FLOOR_COMPACT_STEP};

static inline void floor_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

static void floor_lock(void) {
    if (atomic_exchange_explicit(&floor_registry.lock, 1, memory_order_acq_rel) == 0) return;
    uint32_t backoff = 8;
    do {
        do {
            if (backoff <= 8192) {
                for (uint32_t i = 0; i < backoff; ++i) floor_pause();
                backoff *= 2;
            } else {
                sched_yield();
            }
        } while (atomic_load_explicit(&floor_registry.lock, memory_order_relaxed) != 0);
    } while (atomic_exchange_explicit(&floor_registry.lock, 1, memory_order_acq_rel) != 0);
}

static void floor_unlock(void) { atomic_store_explicit(&floor_registry.lock, 0, memory_order_release); }

static void floor_compact(void) {
    void **table = floor_registry.table;
    int32_t next = 0;
    for (int32_t i = 0; i < floor_registry.count; ++i) {
        if (!table[i]) continue;
        *(int32_t *)table[i] = next;
        table[next++] = table[i];
    }
    floor_registry.count = next;
    const int64_t half = next / 2;
    floor_registry.compact_at = floor_registry.total_allocations + (half < FLOOR_COMPACT_STEP ? FLOOR_COMPACT_STEP : half);
}

static void *floor_malloc(size_t size) {
    char *block = malloc(size + FLOOR_HEADER);
    if (!block) return NULL;
    floor_lock();
    if (floor_registry.count == floor_registry.capacity) {
        void **grown = realloc(floor_registry.table,
                               (size_t)(floor_registry.capacity + FLOOR_TABLE_STEP) * sizeof(void *));
        if (!grown) {
            floor_unlock();
            free(block);
            return NULL;
        }
        floor_registry.table = grown;
        floor_registry.capacity += FLOOR_TABLE_STEP;
    }
    const int32_t slot = floor_registry.count++;
    *(int32_t *)block = slot;
    floor_registry.table[slot] = block;
    if (++floor_registry.total_allocations >= floor_registry.compact_at) floor_compact();
    floor_unlock();
    return block + FLOOR_HEADER;
}

static void floor_free(void *host) {
    if (!host) return;
    char *block = (char *)host - FLOOR_HEADER;
    floor_lock();
    const int32_t slot = *(int32_t *)block;
    floor_registry.table[slot] = NULL;
    if (slot == floor_registry.count - 1) {
        int32_t top = slot;
        while (top > 0 && !floor_registry.table[top - 1]) --top;
        floor_registry.count = top;
    }
    floor_unlock();
    free(block);
}

#endif

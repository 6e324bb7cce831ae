/*
 * stack_table.h - what a hook would do with a captured stack after the
 * unwinder: hash its words and find it (or add it) in an open-addressing
 * table of stacks. Single-threaded, fixed size, for measurement only
 * (bench/unwind_bench.c, bench/xml_unwind_client.c).
 */
#ifndef ZEMBRIX_BENCH_STACK_TABLE_H
#define ZEMBRIX_BENCH_STACK_TABLE_H

#include <stdint.h>
#include <string.h>

enum { STACK_WORDS = 16, STACK_SLOTS = 1 << 16, STACK_KEPT = 1 << 15 };

/* FNV-1a, 64 bits, a byte at a time over the frame words. */
static inline uint64_t stack_hash_fnv(void *const *frames, int count) {
    const unsigned char *bytes = (const unsigned char *)frames;
    const size_t length = (size_t)count * sizeof frames[0];
    uint64_t h = 0xcbf29ce484222325ull;
    size_t i;
    for (i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

/* A word at a time: multiply, then fold the high bits down. */
static inline uint64_t stack_hash_mx(void *const *frames, int count) {
    uint64_t h = (uint64_t)count * 0x9e3779b97f4a7c15ull;
    int i;
    for (i = 0; i < count; ++i) {
        h = (h ^ (uint64_t)(uintptr_t)frames[i]) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    return h ^ (h >> 29);
}

struct stack_table {
    uint64_t hash[STACK_SLOTS]; /* 0: empty */
    int32_t index[STACK_SLOTS];
    int32_t depth[STACK_KEPT];
    void *frames[STACK_KEPT][STACK_WORDS];
    int32_t used;
};

/* The stack's index, added when new; -1 when the table is full. */
static inline int stack_find(struct stack_table *table, void *const *frames, int count, uint64_t hash) {
    size_t at;
    if (hash == 0) hash = 1;
    for (at = hash & (STACK_SLOTS - 1);; at = (at + 1) & (STACK_SLOTS - 1)) {
        if (table->hash[at] == 0) break;
        if (table->hash[at] == hash) {
            const int32_t kept = table->index[at];
            if (table->depth[kept] == count && memcmp(table->frames[kept], frames, (size_t)count * sizeof frames[0]) == 0)
                return kept;
        }
    }
    if (table->used >= STACK_KEPT) return -1;
    table->hash[at] = hash;
    table->index[at] = table->used;
    table->depth[table->used] = count;
    memcpy(table->frames[table->used], frames, (size_t)count * sizeof frames[0]);
    return table->used++;
}

#endif

/* A library of the tests' own with process-wide state, made once and never
 * again after it is stopped, as some real libraries have: it takes an
 * allocator at start, and every job uses the state, grows its table and
 * allocates blocks of its own, which it releases, on failure paths too,
 * except the one `forget` names. */
#ifndef ZEMBRIX_TESTS_HOOKS_KEEPER_H
#define ZEMBRIX_TESTS_HOOKS_KEEPER_H

#include <stddef.h>

struct keeper_allocator {
    void *(*malloc)(size_t size);
    void *(*realloc)(void *block, size_t size);
    void (*free)(void *block);
    char *(*strdup)(const char *text);
};

/* 0; -1 no memory; -2 started before (even if stopped since). */
int keeper_start(const struct keeper_allocator *allocator);
/* 0, or -1 when an allocation failed. `forget`: the allocation (2 to 4,
 * of four) whose failure leaves the job's first block behind, -1 a finished job
 * leaving its name behind, 0 none. */
int keeper_job(int forget);
/* The state as made, and the jobs that grew its table. */
int keeper_intact(void);
long keeper_grown(void);
void keeper_stop(void);

#endif

/*
 * Holds one process-wide state, a name and a table of longs, obtained and released through the
 * allocator copied at start. keeper_start must have succeeded before keeper_job, which uses the
 * state untested; the remaining calls accept a null state. Jobs keep table[i] == i for every
 * counted entry, which keeper_intact verifies. Nothing here locks, so calls must not overlap.
 */
#include "keeper.h"

#include <string.h>

#define KEEPER_MAGIC 0x6b656570L

static struct keeper_allocator use;
static int started;
static struct state {
    long magic;
    char *name;
    long *table; /* grown by one entry a job */
    long entries;
} *state;

int keeper_start(const struct keeper_allocator *allocator) {
    if (started) return -2;
    use = *allocator;
    state = (struct state *)use.malloc(sizeof *state);
    if (!state) return -1;
    state->name = use.strdup("keeper state");
    state->table = (long *)use.malloc(sizeof(long));
    if (!state->name || !state->table) {
        /* Either pointer may be null here, so the allocator's free must accept null. */
        use.free(state->name);
        use.free(state->table);
        use.free(state);
        state = NULL;
        return -1;
    }
    state->table[0] = 0;
    state->entries = 1;
    state->magic = KEEPER_MAGIC;
    /* Set only on success, so a start that returned -1 can be retried. */
    started = 1;
    return 0;
}

int keeper_job(int forget) {
    char *first, *name;
    long *grown, *record;
    first = (char *)use.malloc(32);
    if (!first) return -1;
    memcpy(first, state->name, 6);
    /* The state's table, made before the job, grows inside it; a refusal
     * leaves it as it was. Big steps, so that the C library moves it. */
    grown = (long *)use.realloc(state->table, (size_t)(state->entries + 1) * 4096);
    if (!grown) {
        if (forget != 2) use.free(first);
        return -1;
    }
    /* Stored before the later allocations, so a job failing at the third or fourth still counts as
       growth: the first sets table[1] = 1 and entries to 2. */
    state->table = grown;
    state->table[state->entries] = state->entries;
    ++state->entries;
    name = use.strdup(state->name);
    if (!name) {
        if (forget != 3) use.free(first);
        return -1;
    }
    record = (long *)use.malloc(64);
    if (!record) {
        if (forget != 4) use.free(first);
        use.free(name);
        return -1;
    }
    use.free(record);
    if (forget != -1) use.free(name);
    use.free(first);
    return 0;
}

int keeper_intact(void) {
    long i;
    if (!state || state->magic != KEEPER_MAGIC || strcmp(state->name, "keeper state") != 0) return 0;
    for (i = 0; i < state->entries; ++i)
        if (state->table[i] != i) return 0;
    return 1;
}

/* Entry 0 comes from keeper_start, hence the subtraction. */
long keeper_grown(void) { return state ? state->entries - 1 : 0; }

void keeper_stop(void) {
    if (!state) return;
    use.free(state->table);
    use.free(state->name);
    use.free(state);
    state = NULL;
}

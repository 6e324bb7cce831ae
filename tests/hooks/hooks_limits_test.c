/* zembrix/hooks.h's limits, each to the one: the table of places, its
 * cap made small here, takes exactly that many addresses and gives the
 * later ones the fixed place; zembrix_hook_skip takes exactly
 * ZEMBRIX_HOOKS_MAX_SKIPPED names; sweep-only mode keeps exactly
 * ZEMBRIX_HOOKS_MAX_OUTSIDE blocks of the C library's (made small too), the
 * later ones going through Zembrix, and has that room again once they are
 * released. Its own program, so that nothing else has used any. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ZEMBRIX_HOOKS_MAX_PLACES 40
#define ZEMBRIX_HOOKS_MAX_OUTSIDE 4
#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "check.h"

static const char kFull[] = "(zembrix hooks: place table full)";

static void check_place_cap(void) {
    /* Addresses inside this program's code, each its own place. */
    const char *code = (const char *)(uintptr_t)&check_place_cap;
    const char *texts[ZEMBRIX_HOOKS_MAX_PLACES];
    int i;
    for (i = 0; i < ZEMBRIX_HOOKS_MAX_PLACES; ++i) {
        texts[i] = zembrix_hook_place(code + 1 + i);
        CHECK(texts[i] && strcmp(texts[i], kFull) != 0, "address %d of %d: %s", i + 1, ZEMBRIX_HOOKS_MAX_PLACES,
              texts[i] ? texts[i] : "(null)");
    }
    for (i = ZEMBRIX_HOOKS_MAX_PLACES; i < ZEMBRIX_HOOKS_MAX_PLACES + 3; ++i) {
        const char *text = zembrix_hook_place(code + 1 + i);
        CHECK(text && strcmp(text, kFull) == 0, "address %d, past the cap of %d: %s", i + 1, ZEMBRIX_HOOKS_MAX_PLACES,
              text ? text : "(null)");
    }
    for (i = 0; i < ZEMBRIX_HOOKS_MAX_PLACES; ++i)
        CHECK(zembrix_hook_place(code + 1 + i) == texts[i], "address %d: another text once the table is full", i + 1);
}

static void check_skip_cap(void) {
    char name[32];
    int i;
    for (i = 0; i < ZEMBRIX_HOOKS_MAX_SKIPPED + 2; ++i) {
        const int expected = i < ZEMBRIX_HOOKS_MAX_SKIPPED ? 0 : -1;
        snprintf(name, sizeof name, "wrapper_%d", i);
        CHECK(zembrix_hook_skip(name) == expected, "name %d of at most %d: not %d", i + 1, ZEMBRIX_HOOKS_MAX_SKIPPED,
              expected);
    }
    CHECK(zembrix_hook_skip(NULL) == -1, "a null name was taken");
}

static int refusals;
static void count_refusals(const char *text) {
    if (strstr(text, "Zembrix")) ++refusals;
}

static void check_outside_cap(void) {
    void *blocks[ZEMBRIX_HOOKS_MAX_OUTSIDE + 2];
    int round, i;
    SetZembrixWarnProc(count_refusals);
    (void)zembrix_hook_sweep_only(1);
    for (round = 1; round <= 2; ++round) {
        for (i = 0; i < ZEMBRIX_HOOKS_MAX_OUTSIDE + 2; ++i) blocks[i] = zembrix_hook_malloc(16);
        /* At the cap, a kept block resized is kept still. */
        blocks[0] = zembrix_hook_realloc(blocks[0], 4096);
        CHECK(blocks[0] != NULL, "round %d: the resize at the cap failed", round);
        CHECK(ZembrixCheckAndFree() == 2, "round %d: not the two blocks past the cap alone went through Zembrix",
              round);
        refusals = 0;
        for (i = 0; i < ZEMBRIX_HOOKS_MAX_OUTSIDE; ++i) zembrix_hook_free(blocks[i]);
        CHECK(refusals == 0, "round %d: %d releases of kept blocks refused", round, refusals);
    }
    (void)zembrix_hook_sweep_only(0);
}

int main(void) {
    check_place_cap();
    check_skip_cap();
    check_outside_cap();
    printf("hooks limits: %d failed checks\n", failures);
    return failures != 0;
}

/* zembrix/hooks.h's sweep-only mode, in both libraries: a library's state
 * made once before a sweep is the C library's, so the sweep runs (no -2)
 * and finds exactly the runs that leak; blocks crossing a sweep's bounds
 * keep the allocator that made them; a wild pointer is still refused;
 * another thread's blocks during a sweep are the run's; OpenSSL's family
 * takes the same roads. Built without
 * zembrix/faults.h (NO_SWEEP), a program with the mode on links nothing of
 * it and every hooked block is the C library's. `env N`: the mode
 * ZEMBRIX_SWEEP_ONLY gives is N. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef NO_SWEEP
#  define ZEMBRIX_FAULTS_IMPLEMENTATION
#  include <zembrix/faults.h>
#endif
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>
#include <zembrix/detail/protocol.h>

#include "check.h"
#include "keeper.h"

static long refusals;
static void heard(const char *text) {
    if (zembrix_protocol_refusal_kind(text) >= 0) ++refusals;
}
static void quiet(const char *text) { (void)text; }

/* The refusals heard while `call` runs. */
#define REFUSALS_IN(call) (refusals = 0, (void)(call), refusals)

/* A C-library block is no block of Zembrix's: a check neither counts nor
 * releases it. */
static void check_outside_is_c_library(void) {
    char *kept = (char *)zembrix_hook_malloc(24);
    char *copy = zembrix_hook_strdup("outside");
    CHECK(kept && copy, "no block outside a sweep");
    memset(kept, 'k', 24);
    CHECK(ZembrixCheckAndFree() == 0, "a check found the C library's blocks");
    CHECK(kept[23] == 'k' && strcmp(copy, "outside") == 0, "the blocks changed across a check");
    CHECK(REFUSALS_IN((zembrix_hook_free(kept), zembrix_hook_free(copy))) == 0, "their release was refused");
}

/* Memory the C library's next block of `size` is likely to reuse, its
 * bytes all `fill`: a block that should be zeroed or ended shows it. The
 * bytes are written through a pointer the compiler cannot see through, as
 * it drops writes just before a release. */
static void *(*volatile fill_with)(void *, int, size_t) = memset;
static void dirty(size_t size, int fill) {
    char *block = (char *)(malloc)(size);
    if (!block) return;
    fill_with(block, fill, size);
    (free)(block);
}

/* Every shape of allocation outside a sweep gives the C library's block,
 * as that shape promises it, and takes it back. */
static void check_outside_shapes(void) {
    static const char text[] = "made outside a sweep, kept";
    struct zembrix_sqlite_mem_methods sqlite;
    char *zeroed, *copy, *emptied, *sized, *ssl;
    size_t i;
    int zeros = 1;
    zembrix_hook_sqlite_methods(&sqlite);
    dirty(40 * 8, 'z');
    zeroed = (char *)zembrix_hook_calloc(40, 8);
    dirty(sizeof text + 8, 'x'); /* past the end too */
    copy = zembrix_hook_strdup(text);
    emptied = (char *)zembrix_hook_realloc(zembrix_hook_malloc(32), 0);
    sized = (char *)sqlite.xRealloc(sqlite.xMalloc(100), 3000);
    ssl = (char *)zembrix_hook_openssl_realloc(zembrix_hook_openssl_malloc(10, "ssl/one.c", 1), 500, "ssl/two.c", 2);
    CHECK(zeroed && copy && emptied && sized && ssl, "a block outside a sweep was not given");
    if (!(zeroed && copy && emptied && sized && ssl)) return;
    for (i = 0; i < 40 * 8; ++i) zeros &= zeroed[i] == 0;
    CHECK(zeros, "calloc's block was not zeroed");
    CHECK(strcmp(copy, text) == 0, "strdup's copy is not the text");
    CHECK(sqlite.xSize(sized) == 3000, "SQLite's size of the block is %d, not 3000", sqlite.xSize(sized));
    CHECK(ZembrixCheckAndFree() == 0, "a check found a block made outside a sweep");
    refusals = 0;
    zembrix_hook_free(zeroed);
    zembrix_hook_free(copy);
    zembrix_hook_free(emptied);
    sqlite.xFree(sized);
    zembrix_hook_openssl_free(ssl, "ssl/three.c", 3);
    ssl = (char *)zembrix_hook_openssl_malloc(10, NULL, 0);
    CHECK(zembrix_hook_openssl_realloc(ssl, 0, "ssl/four.c", 4) == NULL, "OpenSSL's realloc to 0 gave a block");
    CHECK(refusals == 0, "%ld releases refused", refusals);
}

/* Threads allocating and releasing at once, so that the tables grow under
 * contention and releases empty slots in the middle of their runs: every
 * block is found again. Each thread releases every other block first, then
 * the rest, newest first. */
enum { kChurners = 4, kChurned = 3000 };
static void *churn(void *unused) {
    void **blocks = (void **)(malloc)(kChurned * sizeof *blocks);
    long lost = 0;
    int i;
    (void)unused;
    if (!blocks) return (void *)1;
    for (i = 0; i < kChurned; ++i) lost += !(blocks[i] = zembrix_hook_malloc((size_t)(8 + i % 5 * 24)));
    for (i = 0; i < kChurned; i += 2) zembrix_hook_free(blocks[i]);
    for (i = kChurned - 1; i >= 0; --i)
        if (i % 2) zembrix_hook_free(blocks[i]);
    (free)(blocks);
    return (void *)lost;
}

static void check_many_blocks(void) {
    pthread_t threads[kChurners];
    int t, started = 0;
    void *lost;
    refusals = 0;
    for (t = 0; t < kChurners; ++t) started += pthread_create(&threads[t], NULL, churn, NULL) == 0;
    CHECK(started == kChurners, "%d threads of %d", started, kChurners);
    for (t = 0; t < started; ++t) {
        pthread_join(threads[t], &lost);
        CHECK(lost == NULL, "thread %d was given no block", t);
    }
    CHECK(refusals == 0, "%ld releases of the C library's blocks refused", refusals);
    CHECK(ZembrixCheckAndFree() == 0, "blocks made outside a sweep went through Zembrix");
}

/* Released through the hooks, an address neither the C library's block
 * kept nor Zembrix's is refused, whatever the mode. */
static void check_wild_refused(void) {
    char *block = (char *)zembrix_hook_malloc(64);
    int on_stack = 0;
    CHECK(block != NULL, "no block");
    CHECK(REFUSALS_IN(zembrix_hook_free(block + 16)) == 1, "an address inside a block was not refused");
    CHECK(REFUSALS_IN(zembrix_hook_free(&on_stack)) == 1, "an address on the stack was not refused");
    refusals = 0;
    CHECK(zembrix_hook_realloc(block + 16, 128) == NULL && refusals == 1, "a wild realloc was not refused");
    CHECK(REFUSALS_IN(zembrix_hook_free(block)) == 0, "the block itself was refused");
}

/* OpenSSL's family outside a sweep: the C library's blocks, resized there
 * (realloc of null among them) and released there by free or realloc to 0,
 * none of it seen by a check or refused. */
static void check_openssl_outside(void) {
    char *block = (char *)zembrix_hook_openssl_malloc(24, "crypto/mem.c", 10);
    char *fresh = (char *)zembrix_hook_openssl_realloc(NULL, 16, "crypto/mem.c", 11);
    char *grown;
    CHECK(block && fresh, "no OpenSSL block outside a sweep");
    memcpy(block, "openssl outside", 16);
    memcpy(fresh, "from null", 10);
    CHECK(ZembrixCheckAndFree() == 0, "a check found OpenSSL's C library blocks");
    grown = (char *)zembrix_hook_openssl_realloc(block, 1 << 16, "crypto/mem.c", 12);
    CHECK(grown && strcmp(grown, "openssl outside") == 0, "the resized block lost its text");
    if (grown) block = grown;
    CHECK(ZembrixCheckAndFree() == 0, "a check found the resized block");
    refusals = 0;
    CHECK(zembrix_hook_openssl_realloc(block, 0, "crypto/mem.c", 13) == NULL && refusals == 0,
          "realloc to 0 of a C library block was refused or gave back a block");
    CHECK(strcmp(fresh, "from null") == 0, "the block from realloc of null changed across the checks");
    CHECK(REFUSALS_IN(zembrix_hook_openssl_free(fresh, "crypto/mem.c", 14)) == 0, "its release was refused");
}

#ifndef NO_SWEEP
static struct keeper_allocator hooks = {zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_free,
                                        zembrix_hook_strdup};

static void keeper_body(void *ctx) { (void)keeper_job(*(int *)ctx); }

/* The library's state is made once, before every sweep; each sweep judges
 * only what the jobs leave behind. */
static void check_keeper_sweeps(void) {
    static const struct {
        int forget, leaking;
    } cases[] = {{0, 0}, {2, 1}, {3, 1}, {4, 1}, {-1, 1}};
    size_t i;
    CHECK(keeper_start(&hooks) == 0, "the keeper did not start");
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int forget = cases[i].forget;
        const long grown = keeper_grown();
        const int leaking = zembrix_fail_sweep(keeper_body, &forget, 20);
        CHECK(leaking == cases[i].leaking, "forget %d: the sweep gave back %d, not %d", forget, leaking,
              cases[i].leaking);
        /* Runs 3 to 5 get past the table's growth. */
        CHECK(keeper_intact() && keeper_grown() == grown + 3, "forget %d: the state is not as the jobs left it",
              forget);
    }
    CHECK(ZembrixCheckAndFree() == 0, "the state is Zembrix's after the sweeps");
    CHECK(REFUSALS_IN(keeper_stop()) == 0, "the state's release was refused");
    CHECK(keeper_start(&hooks) == -2, "the keeper started again");
}

/* Blocks across a sweep's bounds. */
static char *made_before, *moved_before, *made_inside;
static void crossing_body(void *ctx) {
    char *block = (char *)zembrix_hook_malloc(8);
    (void)ctx;
    if (!block) return;
    /* Made before, released or resized inside: the C library's still. */
    if (made_before) {
        zembrix_hook_free(made_before);
        made_before = NULL;
    }
    if (moved_before) {
        char *grown = (char *)zembrix_hook_realloc(moved_before, 1 << 16);
        if (grown) moved_before = grown;
    }
    /* Made inside and kept: the run's leak. */
    made_inside = block;
}

static void check_crossing(void) {
    char *grown;
    made_before = zembrix_hook_strdup("made before");
    moved_before = zembrix_hook_strdup("moved before");
    refusals = 0;
    /* Run 1 refuses the body's block, run 2 the resize of the block made
     * before, run 3 nothing; runs 2 and 3 keep their block. */
    CHECK(zembrix_fail_sweep(crossing_body, NULL, 20) == 2, "the kept blocks were not the leaks of runs 2 and 3");
    CHECK(refusals == 0, "%ld refusals in the sweep", refusals);
    CHECK(made_before == NULL, "the block made before was not released inside");
    CHECK(strcmp(moved_before, "moved before") == 0, "the resized block lost its text");
    CHECK(REFUSALS_IN(zembrix_hook_free(moved_before)) == 0, "the resized block's release was refused");
    /* The run's check released its block: after the sweep that address is
     * no one's, and refused. */
    CHECK(REFUSALS_IN(zembrix_hook_free(made_inside)) == 1, "a block made inside was not refused after the sweep");
    refusals = 0;
    grown = (char *)zembrix_hook_realloc(made_inside, 64);
    CHECK(grown == NULL && refusals == 1, "a block made inside was resized after the sweep");
}

/* Another thread allocating while the sweep runs: its blocks are the run's,
 * counted by the countdown, judged, and released by the run's check. Each
 * run's body waits for one turn of the thread's, which keeps its block on
 * its third turn. */
static pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
static int turn; /* 1: the thread's; 0: the body's; -1: the thread ends */
static int turns;
static char *before_thread;

static void *other_thread(void *unused) {
    (void)unused;
    for (;;) {
        char *block;
        pthread_mutex_lock(&turn_lock);
        while (turn == 0) pthread_cond_wait(&turn_changed, &turn_lock);
        if (turn < 0) {
            pthread_mutex_unlock(&turn_lock);
            return NULL;
        }
        pthread_mutex_unlock(&turn_lock);
        if (before_thread) {
            zembrix_hook_free(before_thread); /* made before the sweep */
            before_thread = NULL;
        }
        block = (char *)zembrix_hook_malloc(16);
        if (++turns != 3) zembrix_hook_free(block);
        pthread_mutex_lock(&turn_lock);
        turn = 0;
        pthread_cond_broadcast(&turn_changed);
        pthread_mutex_unlock(&turn_lock);
    }
}

static void give_turn(int to) {
    pthread_mutex_lock(&turn_lock);
    turn = to;
    pthread_cond_broadcast(&turn_changed);
    while (to > 0 && turn != 0) pthread_cond_wait(&turn_changed, &turn_lock);
    pthread_mutex_unlock(&turn_lock);
}

static void threads_body(void *ctx) {
    void *own;
    (void)ctx;
    give_turn(1);
    own = zembrix_hook_malloc(8);
    zembrix_hook_free(own);
}

static void check_threads(void) {
    pthread_t thread;
    void *after;
    before_thread = zembrix_hook_strdup("before the thread's turns");
    CHECK(pthread_create(&thread, NULL, other_thread, NULL) == 0, "no thread");
    refusals = 0;
    /* The thread's block comes first in each run: run 1 refuses it, run 2
     * the body's, run 3 nothing, and there the thread keeps its block. */
    CHECK(zembrix_fail_sweep(threads_body, NULL, 20) == 1, "the thread's kept block was not one run's leak");
    CHECK(turns == 3 && refusals == 0, "%d turns, %ld refusals", turns, refusals);
    give_turn(-1);
    pthread_join(thread, NULL);
    after = zembrix_hook_malloc(8);
    CHECK(ZembrixCheckAndFree() == 0, "a block made after the sweep is Zembrix's");
    zembrix_hook_free(after);
}

/* OpenSSL's blocks across a sweep's bounds: made before, then resized or
 * released inside (free or realloc to 0), the C library's still; made inside
 * and kept, the run's leak. */
static char *openssl_freed, *openssl_dropped, *openssl_moved, *openssl_inside;
static void openssl_crossing_body(void *ctx) {
    char *block = (char *)zembrix_hook_openssl_malloc(8, "crypto/run.c", 20);
    (void)ctx;
    if (!block) return;
    if (openssl_freed) {
        zembrix_hook_openssl_free(openssl_freed, "crypto/run.c", 21);
        openssl_freed = NULL;
    }
    if (openssl_dropped) {
        CHECK(zembrix_hook_openssl_realloc(openssl_dropped, 0, "crypto/run.c", 22) == NULL,
              "realloc to 0 gave back a block");
        openssl_dropped = NULL;
    }
    if (openssl_moved) {
        char *grown = (char *)zembrix_hook_openssl_realloc(openssl_moved, 1 << 16, "crypto/run.c", 23);
        if (grown) openssl_moved = grown;
    }
    openssl_inside = block;
}

static void check_openssl_crossing(void) {
    char *grown;
    openssl_freed = (char *)zembrix_hook_openssl_malloc(8, "crypto/before.c", 1);
    openssl_dropped = (char *)zembrix_hook_openssl_malloc(8, "crypto/before.c", 2);
    openssl_moved = (char *)zembrix_hook_openssl_malloc(16, "crypto/before.c", 3);
    CHECK(openssl_freed && openssl_dropped && openssl_moved, "no OpenSSL blocks before the sweep");
    memcpy(openssl_moved, "moved before", 13);
    refusals = 0;
    /* Run 1 refuses the body's block, run 2 the resize of the block made
     * before (the releases ask nothing), run 3 nothing; runs 2 and 3 keep
     * their block. */
    CHECK(zembrix_fail_sweep(openssl_crossing_body, NULL, 20) == 2,
          "the kept OpenSSL blocks were not the leaks of runs 2 and 3");
    CHECK(refusals == 0, "%ld refusals in the OpenSSL sweep", refusals);
    CHECK(!openssl_freed && !openssl_dropped, "the blocks made before were not released inside");
    CHECK(strcmp(openssl_moved, "moved before") == 0, "the resized OpenSSL block lost its text");
    CHECK(REFUSALS_IN(zembrix_hook_openssl_free(openssl_moved, "crypto/after.c", 1)) == 0,
          "the resized OpenSSL block's release was refused");
    CHECK(REFUSALS_IN(zembrix_hook_openssl_free(openssl_inside, "crypto/after.c", 2)) == 1,
          "an OpenSSL block made inside was not refused after the sweep");
    refusals = 0;
    grown = (char *)zembrix_hook_openssl_realloc(openssl_inside, 64, "crypto/after.c", 3);
    CHECK(grown == NULL && refusals == 1, "an OpenSSL block made inside was resized after the sweep");
}

/* The isolated sweep's runs are its children: what they allocate is
 * judged there, and a block another thread of the sweeping process makes
 * meanwhile is no run's, so it is the C library's, found by no run's check
 * and by no check after. Each run's body waits until the thread has made
 * its block (after run 1 began); with `leak`, it keeps its own. */
static int began[2], made[2];
static void *isolated_thread(void *unused) {
    char byte;
    void *block = NULL;
    (void)unused;
    if (read(began[0], &byte, 1) == 1) block = zembrix_hook_malloc(40);
    (void)!write(made[1], "go go go go go go go go go go go go ", 36);
    return block;
}
static void isolated_body(void *ctx) {
    char byte;
    void *own;
    (void)!write(began[1], "b", 1);
    (void)!read(made[0], &byte, 1);
    own = zembrix_hook_malloc(8);
    if (!*(const int *)ctx) zembrix_hook_free(own);
}

static void check_isolated(void) {
    int leak;
    for (leak = 0; leak <= 1; ++leak) {
        pthread_t thread;
        void *block;
        CHECK(pipe(began) == 0 && pipe(made) == 0, "no pipes");
        CHECK(pthread_create(&thread, NULL, isolated_thread, NULL) == 0, "no thread");
        /* Run 1 refuses the body's block, run 2 finishes. */
        CHECK(zembrix_fail_sweep_isolated(isolated_body, &leak, 20) == leak, "leak %d: not %d runs leaked", leak,
              leak);
        pthread_join(thread, &block);
        CHECK(block != NULL, "the thread made no block");
        CHECK(ZembrixCheckAndFree() == 0, "the thread's block is Zembrix's after the sweep");
        CHECK(REFUSALS_IN(zembrix_hook_free(block)) == 0, "the thread's block's release was refused");
        close(began[0]), close(began[1]), close(made[0]), close(made[1]);
    }
}

/* The mode off again: new blocks are Zembrix's, the C library's still held
 * go back to it. */
static void check_off_again(void) {
    char *held = (char *)zembrix_hook_malloc(8), *now;
    CHECK(zembrix_hook_sweep_only(0) == 1, "the mode was not on");
    now = (char *)zembrix_hook_malloc(8);
    CHECK(REFUSALS_IN(zembrix_hook_free(held)) == 0, "a C library block was refused with the mode off");
    CHECK(ZembrixCheckAndFree() == 1, "a block made with the mode off is not Zembrix's");
    (void)now;
    CHECK(zembrix_hook_sweep_only(-1) == 0, "a negative value changed the mode");
}
#endif

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "env") == 0) {
        const int mode = zembrix_hook_sweep_only(-1);
        CHECK(mode == atoi(argv[2]), "ZEMBRIX_SWEEP_ONLY=%s gave %d", getenv("ZEMBRIX_SWEEP_ONLY"), mode);
        return failures != 0;
    }
    SetZembrixWarnProc(heard);
    SetZembrixLogProc(quiet);
#ifndef NO_SWEEP
    zembrix_fail_report_to(heard, quiet);
#endif
    CHECK(zembrix_hook_sweep_only(1) == 0, "the mode was on at first");
    CHECK(zembrix_hook_sweep_only(7) == 1 && zembrix_hook_sweep_only(1) == 1, "the mode was not on after 7");
    check_outside_is_c_library();
    check_outside_shapes();
    check_many_blocks();
    check_wild_refused();
    check_openssl_outside();
#ifndef NO_SWEEP
    check_keeper_sweeps();
    check_crossing();
    check_openssl_crossing();
    check_threads();
    check_isolated();
    check_off_again();
#endif
    printf("sweep-only: %d failed checks\n", failures);
    return failures != 0;
}

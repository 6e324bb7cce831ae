/* zembrix/hooks.h in a process that forks while four threads allocate and
 * release through the hooks from 256 calling addresses and add new places
 * all along: every child finds the hooks' lock free and the loader's list
 * free (its first hooked call returns), the places its parent's threads had
 * made still in the table and reading as made, and allocates, releases and
 * adds places of its own. The parent waits for each child a generous while
 * and then kills it: a hang fails the test, it does not stall the run.
 * Built with SWEEP_ONLY, the blocks come from the C library (sweep-only
 * mode, no sweep): the child finds the tables of those blocks whole and
 * free too, and its releases of them are not refused. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>
#include <zembrix/detail/protocol.h>

enum { kThreads = 4, kForks = 40, kFresh = 1 << 15, kChildBoundSeconds = 60 };

/* 256 calling addresses, each a function of its own (exported, so dladdr
 * names it). */
#define SITE_(n) __attribute__((noinline, visibility("default"))) void *site_##n(size_t size) { return zembrix_hook_malloc(size); }
#define SITES4_(n) SITE_(n##0) SITE_(n##1) SITE_(n##2) SITE_(n##3)
#define SITES16_(n) SITES4_(n##0) SITES4_(n##1) SITES4_(n##2) SITES4_(n##3)
#define SITES64_(n) SITES16_(n##0) SITES16_(n##1) SITES16_(n##2) SITES16_(n##3)
SITES64_(0) SITES64_(1) SITES64_(2) SITES64_(3)
#define POINT_(n) site_##n,
#define POINTS4_(n) POINT_(n##0) POINT_(n##1) POINT_(n##2) POINT_(n##3)
#define POINTS16_(n) POINTS4_(n##0) POINTS4_(n##1) POINTS4_(n##2) POINTS4_(n##3)
#define POINTS64_(n) POINTS16_(n##0) POINTS16_(n##1) POINTS16_(n##2) POINTS16_(n##3)
typedef void *(*site_fn)(size_t size);
static const site_fn sites[256] = {POINTS64_(0) POINTS64_(1) POINTS64_(2) POINTS64_(3)};
static const char *const site_digits = "0123";

/* Thread t's k-th new place: an address below any module, so its text is
 * the fixed "?+0x..." form, known here. */
static uintptr_t fresh_address(int t, long k) { return 0x10000u + (uintptr_t)t * 0x40000u + (uintptr_t)k * 2u + 2u; }
static int fresh_reads_right(uintptr_t address, const char *text) {
    char expected[64];
    snprintf(expected, sizeof expected, "?+0x%jx [?+0x%jx]", (uintmax_t)(address - 1), (uintmax_t)(address - 1));
    return text && strcmp(text, expected) == 0;
}

/* The name of calling function i, as its place names it. */
static void site_name(int i, char *name) {
    sprintf(name, "site_%c%c%c%c+0x", site_digits[i >> 6 & 3], site_digits[i >> 4 & 3], site_digits[i >> 2 & 3],
            site_digits[i & 3]);
}

static int stop;
static long made[kThreads]; /* thread t's new places added so far */
static long wrong;

static void *churn(void *arg) {
    const int t = (int)(intptr_t)arg;
    uint32_t state = 0x2545f491u * (uint32_t)(t + 1);
    long k = 0;
    while (!__atomic_load_n(&stop, __ATOMIC_RELAXED)) {
        void *block;
        state = state * 1664525u + 1013904223u;
        block = sites[(state >> 8) % 256](16 + (state >> 16) % 200);
        if (!block) __atomic_add_fetch(&wrong, 1, __ATOMIC_RELAXED);
        zembrix_hook_free(block);
        if (k < kFresh && (state & 0x100)) {
            if (!fresh_reads_right(fresh_address(t, k), zembrix_hook_place((const void *)fresh_address(t, k))))
                __atomic_add_fetch(&wrong, 1, __ATOMIC_RELAXED);
            __atomic_store_n(&made[t], ++k, __ATOMIC_RELEASE);
        }
    }
    return NULL;
}

/* What the child found, as its exit status. */
enum {
    kChildOk = 0,
    kBlockRefused = 10,  /* a hooked allocation gave back null */
    kSiteMisnamed,       /* a block's place does not name the function that made it */
    kParentPlaceLost,    /* a place the parent's threads had made reads otherwise */
    kOwnPlaceWrong,      /* a place the child added reads wrong */
    kChildBlocksLeft,    /* the child's own blocks were not all released */
    kReleaseRefused      /* a release of the child's own blocks was refused */
};
static const char *describe(int status) {
    static char text[64];
    if (WIFSIGNALED(status)) {
        snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
        return text;
    }
    switch (WEXITSTATUS(status)) {
    case kChildOk: return "ok";
    case kBlockRefused: return "a hooked allocation gave back null";
    case kSiteMisnamed: return "a block's place does not name its calling function";
    case kParentPlaceLost: return "a place the parent's threads made reads otherwise";
    case kOwnPlaceWrong: return "a place the child added reads wrong";
    case kChildBlocksLeft: return "the child's own blocks were not all released";
    case kReleaseRefused: return "a release of the child's own blocks was refused";
    default: snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status)); return text;
    }
}

/* By the exit system call: ThreadSanitizer's exit would report the parent's
 * threads, which the child never had, as leaked. */
static void leave(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

static void quiet(const char *text) { (void)text; }
static int refused;
static void count_refusal(const char *text) {
    if (zembrix_protocol_refusal_kind(text) >= 0) refused = 1;
}

static void child_run(const long *seen) {
    void *blocks[256];
    int t, i;
    long k;
    SetZembrixLogProc(quiet);  /* the parent's threads' blocks live at the fork are the child's leaks */
    SetZembrixWarnProc(count_refusal);
    for (i = 0; i < 256; ++i)
        if (!(blocks[i] = sites[i](24))) leave(kBlockRefused);
#if defined(ZEMBRIX_LOCATED) && !defined(SWEEP_ONLY)
    for (i = 0; i < 256; ++i) {
        zbx_block_header header;
        char name[32];
        memcpy(&header, (const char *)blocks[i] - ZEMBRIX_HEADER_SIZE, sizeof header);
        site_name(i, name);
        if (!header.file || !strstr(header.file, name)) leave(kSiteMisnamed);
    }
#endif
    for (i = 0; i < 256; ++i) zembrix_hook_free(blocks[i]);
    if (refused) leave(kReleaseRefused);
    /* What the parent's threads had made before the fork, every one. */
    for (t = 0; t < kThreads; ++t)
        for (k = 0; k < seen[t]; ++k)
            if (!fresh_reads_right(fresh_address(t, k), zembrix_hook_place((const void *)fresh_address(t, k))))
                leave(kParentPlaceLost);
    /* Past any the threads could have reached: new to the table. */
    for (k = 0; k < 64; ++k)
        if (!fresh_reads_right(fresh_address(kThreads, k), zembrix_hook_place((const void *)fresh_address(kThreads, k))))
            leave(kOwnPlaceWrong);
    /* Its own blocks released; at most one block per thread was live at the fork. */
    if (ZembrixCheckAndFree() > kThreads || ZembrixCheckAndFree() != 0) leave(kChildBlocksLeft);
    leave(kChildOk);
}

/* 0 when the child exited well; otherwise says why, after killing a hung one. */
static int child_failed(pid_t child, int fork_number) {
    const time_t deadline = time(NULL) + kChildBoundSeconds;
    struct timespec pause = {0, 1000000};
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) {
            printf("fork %d: waitpid failed\n", fork_number);
            return 1;
        }
        if (time(NULL) > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            printf("fork %d: the child still ran after %d s: it hung in the hooks\n", fork_number, kChildBoundSeconds);
            return 1;
        }
        nanosleep(&pause, NULL);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) return 0;
    printf("fork %d: %s\n", fork_number, describe(status));
    return 1;
}

int main(void) {
    pthread_t threads[kThreads];
    int t, n, failures = 0;
#ifdef SWEEP_ONLY
    (void)zembrix_hook_sweep_only(1);
#endif
    for (t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, churn, (void *)(intptr_t)t);
    for (n = 1; n <= kForks && failures < 3; ++n) {
        long seen[kThreads];
        pid_t child;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
        for (t = 0; t < kThreads; ++t) seen[t] = __atomic_load_n(&made[t], __ATOMIC_ACQUIRE);
        child = fork();
        if (child == 0) child_run(seen);
        if (child < 0) {
            printf("fork %d failed\n", n);
            ++failures;
            break;
        }
        failures += child_failed(child, n);
    }
    __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
    for (t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
    if (wrong) printf("%ld hooked calls in the parent went wrong\n", wrong);
    for (t = 0; t < kThreads; ++t) printf("thread %d added %ld places\n", t, made[t]);
    if (ZembrixCheckAndFree() != 0) printf("the parent's blocks were not all released\n"), ++failures;
    printf("%d forks, %d failed\n", n - 1, failures);
    return failures || wrong ? 1 : 0;
}

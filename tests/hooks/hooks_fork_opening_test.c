/* A fork while another thread is opening the stacks' unwinder (Linux): the
 * child's first stacked block must not wait for the opening thread, which
 * the child does not have. The unwinder found (opening_unwinder.c, as
 * libunwind.so.8) holds the opening thread in its constructor until the
 * fork is done. A child that waits never exits: the test does not end. */
#define _GNU_SOURCE /* RTLD_DEFAULT */
#include <pthread.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "check.h"

#define HOST_API __attribute__((visibility("default"), noinline))

static int opening, forked;

/* Called by the stand-in's constructor, on the opening thread. */
HOST_API void unwinder_opening(void) {
    __atomic_store_n(&opening, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&forked, __ATOMIC_SEQ_CST)) sched_yield();
}

static void *open_unwinder(void *arg) {
    (void)arg;
    (void)zembrix_hook_stack_depth(-1); /* opens the unwinder */
    return NULL;
}

HOST_API void *child_block(void) { return zembrix_hook_malloc(8); }

int main(void) {
    pthread_t opener;
    pid_t child;
    int status = -1;
    pthread_create(&opener, NULL, open_unwinder, NULL);
    while (!__atomic_load_n(&opening, __ATOMIC_SEQ_CST)) sched_yield();
    child = fork();
    if (child == 0) {
        void *block = child_block();
        zbx_block_header header;
        int stacked;
        memcpy(&header, (const char *)block - ZEMBRIX_HEADER_SIZE, sizeof header);
        stacked = header.file && strstr(header.file, ": child_block+0x") && strstr(header.file, "] <- ");
        zembrix_hook_free(block);
        _exit(stacked ? 0 : 1);
    }
    __atomic_store_n(&forked, 1, __ATOMIC_SEQ_CST);
    pthread_join(opener, NULL);
    CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the child's block had no stack (status %d)", status);
    printf("hooks fork while opening: %d failed checks\n", failures);
    return failures != 0;
}

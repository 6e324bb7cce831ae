/* zembrix/hooks.h's stacks: each block's frames from the hook's caller up,
 * on libxml2 (a real library) and the tests' own probe library; the depth
 * and its setting from threads; a skipped wrapper passed over; the place
 * the countdown is asked of; a forked child. Built with libunwind and with
 * glibc's backtrace alone (ZEMBRIX_HOOKS_NO_LIBUNWIND), in both libraries.
 *   hooks_stack_test                 every check
 *   hooks_stack_test depth EXPECTED  only: the depth ZEMBRIX_STACK_DEPTH gives */
#define _GNU_SOURCE /* RTLD_NOLOAD */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#ifdef HAVE_LIBXML2
#  include <libxml/parser.h>
#  include <libxml/xmlmemory.h>
#endif

#include "check.h"
#include "hook_probe.h"

#define HOST_API __attribute__((visibility("default"), noinline))

/* The countdown, asked by every allocating hook: the place it was asked of. */
static const char *asked_place;
int zembrix_fail_due(const char *file, int32_t line) {
    (void)line;
    __atomic_store_n(&asked_place, file, __ATOMIC_RELAXED);
    return 0;
}
#define asked __atomic_load_n(&asked_place, __ATOMIC_RELAXED)

static const char *place_of(const void *block) {
#ifdef ZEMBRIX_LOCATED
    zbx_block_header header;
    memcpy(&header, (const char *)block - ZEMBRIX_HEADER_SIZE, sizeof header);
    return header.line == 0 ? header.file : NULL;
#else
    (void)block;
    return NULL;
#endif
}

/* Frame `index` of a stacked text, copied into `frame`; 0 past the last. */
static int frame_of(const char *text, int index, char *frame, size_t capacity) {
    const char *end;
    for (; index > 0; --index) {
        text = strstr(text, "] <- ");
        if (!text) return 0;
        text += 5;
    }
    end = strstr(text, "] <- ");
    end = end ? end + 1 : text + strlen(text);
    snprintf(frame, capacity, "%.*s", (int)(end - text), text);
    return 1;
}
static int frames_in(const char *text) {
    int count = 0;
    char frame[8192];
    while (frame_of(text, count, frame, sizeof frame)) ++count;
    return count;
}

/* The probe's return address into probe_direct, as the hooks' caller. */
static const void *recorded_address;
__attribute__((noinline)) static void *recorder(size_t size) {
    recorded_address = __builtin_extract_return_addr(__builtin_return_address(0));
    return malloc(size);
}

HOST_API void *host_first(size_t size) { return probe_direct(size); }
HOST_API void *host_second(size_t size) { return probe_direct(size); }
HOST_API void *host_through_wrapper(size_t size) { return probe_through_wrapper(size); }

#ifdef HAVE_LIBXML2
/* Two lines of the program into one function of libxml2. */
HOST_API char *leak_from_first_line(void) { return (char *)xmlStrdup((const xmlChar *)"first"); }
HOST_API char *leak_from_second_line(void) { return (char *)xmlStrdup((const xmlChar *)"second"); }

static void check_real_library(void) {
    char *first = leak_from_first_line(), *second = leak_from_second_line(), *again[2];
    const char *a = place_of(first), *b = place_of(second);
    char frame_a[8192], frame_b[8192];
    int k;
    volatile int copies = 2; /* a loop the compiler keeps: one call site */
    const char *asked_second = asked;
    CHECK(first && second, "libxml2 made no copies");
    /* The same stack twice: one text, by pointer. */
    for (k = 0; k < copies; ++k) again[k] = leak_from_first_line();
#ifdef ZEMBRIX_LOCATED
    CHECK(place_of(again[0]) == place_of(again[1]), "one stack, two texts: %s / %s", place_of(again[0]),
          place_of(again[1]));
#endif
    for (k = 0; k < 2; ++k) xmlFree(again[k]);
    if (!a || !b) {
#ifdef ZEMBRIX_LOCATED
        CHECK(0, "libxml2's blocks have no place");
#endif
        xmlFree(first);
        xmlFree(second);
        return;
    }
    printf("first line: %s\nsecond line: %s\n", a, b);
    CHECK(frame_of(a, 0, frame_a, sizeof frame_a) && frame_of(b, 0, frame_b, sizeof frame_b) &&
              strcmp(frame_a, frame_b) == 0 && strncmp(frame_a, "libxml2.so.2: xmlStrdup+0x", 26) == 0,
          "frame 0 is not libxml2's xmlStrdup in both: %s / %s", a, b);
    CHECK(frame_of(a, 1, frame_a, sizeof frame_a) && strstr(frame_a, ": leak_from_first_line+0x") != NULL,
          "frame 1 is not the first line's function: %s", a);
    CHECK(frame_of(b, 1, frame_b, sizeof frame_b) && strstr(frame_b, ": leak_from_second_line+0x") != NULL,
          "frame 1 is not the second line's function: %s", b);
    CHECK(strstr(a, ": main+0x") && strstr(b, ": main+0x"), "main is not among the callers: %s / %s", a, b);
    CHECK(asked_second == b, "the countdown was asked of %s, not the block's place",
          asked_second ? asked_second : "(null)");
    xmlFree(first);
    xmlFree(second);
}
#endif

/* Depths 0 and 1: the place as the hooks made it before stacks, the very
 * text zembrix_hook_place gives; 3: three frames. */
static void check_depths(void) {
    static const int kDepths[] = {0, 1, 2, 3, 16};
    size_t i;
    probe_use(recorder);
    free(host_first(8));
    probe_use(zembrix_hook_malloc);
    for (i = 0; i < sizeof kDepths / sizeof kDepths[0]; ++i) {
        char *block;
        const char *text;
        (void)zembrix_hook_stack_depth(kDepths[i]);
        block = (char *)host_first(8);
        text = place_of(block);
        if (text) {
            const int expected = kDepths[i] <= 1 ? 1 : kDepths[i];
            char frame[8192];
            printf("depth %d: %s\n", kDepths[i], text);
            if (kDepths[i] <= 1)
                CHECK(text == zembrix_hook_place(recorded_address), "depth %d: %s, not the one-frame place %s",
                      kDepths[i], text, zembrix_hook_place(recorded_address));
            else
                CHECK(frames_in(text) == expected || (kDepths[i] == 16 && frames_in(text) > 4),
                      "depth %d: %d frames: %s", kDepths[i], frames_in(text), text);
            CHECK(frame_of(text, 0, frame, sizeof frame) && strcmp(frame, zembrix_hook_place(recorded_address)) == 0,
                  "depth %d: frame 0 is not the hook's caller: %s", kDepths[i], text);
            if (kDepths[i] >= 2)
                CHECK(frame_of(text, 1, frame, sizeof frame) && strstr(frame, ": host_first+0x") != NULL,
                      "depth %d: frame 1 is not host_first: %s", kDepths[i], text);
        }
        zembrix_hook_free(block);
    }
    CHECK(zembrix_hook_stack_depth(1000) == 16, "the depth before was not 16");
    CHECK(zembrix_hook_stack_depth(-1) == ZEMBRIX_HOOKS_MAX_DEPTH, "1000 did not clamp to %d", ZEMBRIX_HOOKS_MAX_DEPTH);
    CHECK(zembrix_hook_stack_depth(16) == ZEMBRIX_HOOKS_MAX_DEPTH, "a negative depth changed it");
}

/* Two lines of the program into one probe function: two texts, one frame 0. */
static void check_two_callers(void) {
    char *a = (char *)host_first(8), *b = (char *)host_second(8);
    const char *ta = place_of(a), *tb = place_of(b);
    char fa[8192], fb[8192];
    if (ta && tb) {
        CHECK(ta != tb && frame_of(ta, 0, fa, sizeof fa) && frame_of(tb, 0, fb, sizeof fb) && strcmp(fa, fb) == 0,
              "two callers: %s / %s", ta, tb);
        CHECK(frame_of(tb, 1, fb, sizeof fb) && strstr(fb, ": host_second+0x"), "frame 1 of the second: %s", tb);
    }
    zembrix_hook_free(a);
    zembrix_hook_free(b);
}

/* A skipped wrapper is passed over in the stack; its caller is frame 0. */
static void check_skipped(void) {
    char *block;
    const char *text;
    CHECK(zembrix_hook_skip("probe_wrapper") == 0, "probe_wrapper was not taken");
    block = (char *)host_through_wrapper(8);
    text = place_of(block);
    if (text) {
        char frame[8192];
        printf("through a skipped wrapper: %s\n", text);
        CHECK(strstr(text, "probe_wrapper+") == NULL, "the skipped wrapper is in the stack: %s", text);
        CHECK(frame_of(text, 0, frame, sizeof frame) && strstr(frame, ": probe_through_wrapper+0x"),
              "frame 0 is not the wrapper's caller: %s", text);
        CHECK(frame_of(text, 1, frame, sizeof frame) && strstr(frame, ": host_through_wrapper+0x"),
              "frame 1 is not the host's function: %s", text);
    }
    zembrix_hook_free(block);
}

/* With a skipped name held the walk takes more frames than the depth, so
 * one walk is met again at another depth: the text keeps each depth's. */
static void check_skipped_depths(void) {
    static const int kDepths[] = {2, 3, 2};
    size_t i;
    for (i = 0; i < sizeof kDepths / sizeof kDepths[0]; ++i) {
        char *block;
        const char *text;
        (void)zembrix_hook_stack_depth(kDepths[i]);
        block = (char *)host_through_wrapper(8); /* one call site, every depth */
        text = place_of(block);
        if (text) CHECK(frames_in(text) == kDepths[i], "depth %d: %d frames: %s", kDepths[i], frames_in(text), text);
        zembrix_hook_free(block);
    }
    (void)zembrix_hook_stack_depth(16);
}

/* Threads allocate while others change the depth: every block's text is
 * one frame or a stack whose frame 0 is the hook's caller. */
enum { kAllocators = 4, kSetters = 2, kRounds = 2000 };
static const char *one_frame;
static void *allocate_while_set(void *arg) {
    int i;
    (void)arg;
    for (i = 0; i < kRounds; ++i) {
        char *block = (char *)host_second(16);
        const char *text = place_of(block);
        if (text && strncmp(text, one_frame, strlen(one_frame)) != 0) {
            printf("a thread's block: %s\n", text);
            CHECK(0, "a block's frame 0 is not the hook's caller");
        }
        zembrix_hook_free(block);
    }
    return NULL;
}
static void *set_depths(void *arg) {
    int i;
    for (i = 0; i < kRounds; ++i) (void)zembrix_hook_stack_depth((i + (int)(intptr_t)arg) % 5);
    return NULL;
}
static void check_threads(void) {
    pthread_t threads[kAllocators + kSetters];
    int t;
    probe_use(recorder);
    free(host_second(8));
    one_frame = zembrix_hook_place(recorded_address);
    probe_use(zembrix_hook_malloc);
    for (t = 0; t < kAllocators + kSetters; ++t)
        pthread_create(&threads[t], NULL, t < kAllocators ? allocate_while_set : set_depths, (void *)(intptr_t)t);
    for (t = 0; t < kAllocators + kSetters; ++t) pthread_join(threads[t], NULL);
    (void)zembrix_hook_stack_depth(16);
}

/* A child forked after the parent took stacks takes its own. */
static void check_fork(void) {
    int status = 0;
    const pid_t child = fork();
    if (child == 0) {
        char *block = (char *)host_first(8);
        const char *text = place_of(block);
        int bad = text && !strstr(text, ": host_first+0x");
        zembrix_hook_free(block);
        _exit(bad ? 1 : 0);
    }
    CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the forked child's block had no stack (status %d)", status);
}

static void check_unwinder(void) {
    void *unwind = dlopen("libunwind.so.8", RTLD_NOW | RTLD_NOLOAD);
#ifdef ZEMBRIX_HOOKS_NO_LIBUNWIND
    CHECK(unwind == NULL, "libunwind was opened, the build asks for backtrace alone");
#else
    /* Installed with the project's packages. */
    CHECK(unwind != NULL, "libunwind.so.8 was not opened");
#endif
    if (unwind) dlclose(unwind);
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "depth") == 0) {
        const int depth = zembrix_hook_stack_depth(-1);
        CHECK(depth == atoi(argv[2]), "ZEMBRIX_STACK_DEPTH=\"%s\" gave %d, not %s",
              getenv("ZEMBRIX_STACK_DEPTH") ? getenv("ZEMBRIX_STACK_DEPTH") : "(unset)", depth, argv[2]);
        return failures != 0;
    }
    CHECK(zembrix_hook_stack_depth(-1) == 16, "the depth is not 16 at first");
#ifdef HAVE_LIBXML2
    xmlMemSetup(zembrix_hook_free, zembrix_hook_malloc, zembrix_hook_realloc, zembrix_hook_strdup);
    check_real_library();
#endif
    probe_use(zembrix_hook_malloc);
    check_two_callers();
    check_depths();
    check_skipped();
    check_skipped_depths();
    check_threads();
    check_fork();
    check_unwinder();
    CHECK(ZembrixCheckAndFree() == 0, "blocks left");
    printf("%s: %d failed checks\n", argv[0], failures);
    return failures != 0;
}

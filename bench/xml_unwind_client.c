/*
 * xml_unwind_client.c - bench/xml_client.c's libxml2 parse, with the hooks
 * also taking a stack of 16 frames on every allocation, one unwinder of
 * bench/unwinders.h at a time: what each would cost the hooks' callers.
 * Throwaway variants of the hooks, in this program: zembrix/hooks.h is not
 * changed. Modes:
 *
 *   libc          the C library's functions, nothing else (built alone,
 *                 with -DXML_UNWIND_LIBC_ONLY, for LeakSanitizer)
 *   site          the direct located call, as xml_client's "site"
 *   hooks         the hooks at depth 0: one return address, no stack (the
 *                 hooks take their own stacks at depth 16 by default; this
 *                 program sets depth 0 unless ZEMBRIX_STACK_DEPTH is set,
 *                 so that the stack modes measure their candidate alone)
 *   depth0        the stack hooks below, taking nothing: their own call
 *   cap-X         the hooks, after a capture of 16 frames with unwinder X
 *                 (libc, libgcc, libunwind, fp, rules)
 *   full-X        cap-X, then the stack hashed (hash mx) and found or added
 *                 in an open-addressing table (bench/stack_table.h)
 *   hooks-rules   the hooks as built at depth 16, their unwinder (libunwind's
 *                 unw_backtrace, a pointer of hooks.h's implementation,
 *                 which this program includes) swapped for capture_rules;
 *                 with XML_UNWIND_VERIFY set, libunwind walks too, and a
 *                 second line counts the walks whose frames differ
 *   hash-fnv, hash-mx, lookup   a fixed 16-word stack (its first word the
 *                 caller) in place of the capture: hashed with FNV-1a or the
 *                 multiply-xorshift, or hashed and looked up
 *   compare       not a cost: every candidate captures at every allocation,
 *                 and the line tells, per candidate, the mean frames taken
 *                 and the share of stacks equal to libgcc's and to
 *                 libunwind's, word for word; a second line, how the
 *                 rules candidate got them (rules read, walks that took
 *                 the rest from libunwind, by the reason)
 *
 * usage: xml_unwind_client MODE [ROUNDS]
 *
 * Prints one line of key=value figures, as xml_client does. The first
 * round is not timed.
 */
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifndef XML_UNWIND_LIBC_ONLY
#  define ZEMBRIX_HOOKS_NO_COUNTDOWN
#  define ZEMBRIX_HOOKS_IMPLEMENTATION
#  include <zembrix/hooks.h>
#  include "stack_table.h"
#  include "unwinders.h"
#endif

static long g_calls;

static void *libc_malloc(size_t size) {
    ++g_calls;
    return malloc(size);
}
static void *libc_realloc(void *block, size_t size) {
    ++g_calls;
    return realloc(block, size);
}
static void libc_free(void *block) {
    ++g_calls;
    free(block);
}
static char *libc_strdup(const char *text) {
    ++g_calls;
    return strdup(text);
}

#ifndef XML_UNWIND_LIBC_ONLY
static void *site_malloc(size_t size) {
    ++g_calls;
    return xz_malloc(size, __FILE__, __LINE__);
}
static void *site_realloc(void *block, size_t size) {
    ++g_calls;
    return xz_realloc(block, size, __FILE__, __LINE__);
}
static void site_free(void *block) {
    ++g_calls;
    if (block) xz_free(block, __FILE__, __LINE__);
}
static char *site_strdup(const char *text) {
    ++g_calls;
    return xz_strdup(text, __FILE__, __LINE__);
}

static void *hook_malloc(size_t size) {
    ++g_calls;
    return zembrix_hook_malloc(size);
}
static void *hook_realloc(void *block, size_t size) {
    ++g_calls;
    return zembrix_hook_realloc(block, size);
}
static void hook_free(void *block) {
    ++g_calls;
    zembrix_hook_free(block);
}
static char *hook_strdup(const char *text) {
    ++g_calls;
    return zembrix_hook_strdup(text);
}

/* What the stack hooks do before the hook: capture (or copy the fixed
 * stack), then hash, then look up, as far as the mode says. */
enum { TAKE_CAPTURE = 1, TAKE_FIXED = 2, TAKE_FNV = 4, TAKE_MX = 8, TAKE_LOOKUP = 16, TAKE_COMPARE = 32, TAKE_NOTHING = 64 };
static int g_take;
static capture_fn g_capture;
static void *g_fixed[STACK_WORDS];
static struct stack_table g_table;
static volatile uint64_t g_sink;
static long g_compared, g_frames[UNWINDER_COUNT], g_equal[UNWINDER_COUNT], g_equal_unw[UNWINDER_COUNT];

/* Inlined into the stack hooks, as a capture must start in them. */
#define COMPARE_STACKS()                                                                                               \
    do {                                                                                                               \
        void *taken[UNWINDER_COUNT][STACK_WORDS];                                                                      \
        int counts[UNWINDER_COUNT], u;                                                                                 \
        for (u = 0; u < UNWINDER_COUNT; ++u) counts[u] = unwinders[u](taken[u], STACK_WORDS, 1);                       \
        ++g_compared;                                                                                                  \
        for (u = 0; u < UNWINDER_COUNT; ++u) {                                                                         \
            g_frames[u] += counts[u];                                                                                  \
            g_equal[u] += counts[u] == counts[UNWINDER_LIBGCC] &&                                                      \
                          memcmp(taken[u], taken[UNWINDER_LIBGCC], (size_t)counts[u] * sizeof taken[u][0]) == 0;       \
            g_equal_unw[u] += counts[u] == counts[UNWINDER_LIBUNWIND] &&                                               \
                              memcmp(taken[u], taken[UNWINDER_LIBUNWIND], (size_t)counts[u] * sizeof taken[u][0]) == 0; \
        }                                                                                                              \
    } while (0)

/* A macro, so that the capture's caller is the stack hook itself and skip 1
 * starts at the libxml2 code that called it. */
#define TAKE_STACK()                                                                                                   \
    do {                                                                                                               \
        void *frames[STACK_WORDS];                                                                                     \
        int count = STACK_WORDS;                                                                                       \
        uint64_t hash = 0;                                                                                             \
        if (g_take & TAKE_NOTHING) break;                                                                              \
        if (g_take & TAKE_COMPARE) {                                                                                   \
            COMPARE_STACKS();                                                                                          \
            break;                                                                                                     \
        }                                                                                                              \
        if (g_take & TAKE_CAPTURE) {                                                                                   \
            count = g_capture(frames, STACK_WORDS, 1);                                                                 \
        } else {                                                                                                       \
            memcpy(frames, g_fixed, sizeof frames);                                                                    \
            frames[0] = __builtin_return_address(0);                                                                   \
        }                                                                                                              \
        if (g_take & TAKE_FNV) hash = stack_hash_fnv(frames, count);                                                   \
        if (g_take & TAKE_MX) hash = stack_hash_mx(frames, count);                                                     \
        if (g_take & TAKE_LOOKUP) hash = (uint64_t)stack_find(&g_table, frames, count, hash);                          \
        g_sink += hash + (uint64_t)(uintptr_t)frames[count > 0 ? count - 1 : 0];                                       \
    } while (0)

__attribute__((noinline)) static void *stack_malloc(size_t size) {
    ++g_calls;
    TAKE_STACK();
    return zembrix_hook_malloc(size);
}
__attribute__((noinline)) static void *stack_realloc(void *block, size_t size) {
    ++g_calls;
    TAKE_STACK();
    return zembrix_hook_realloc(block, size);
}
__attribute__((noinline)) static char *stack_strdup(const char *text) {
    ++g_calls;
    TAKE_STACK();
    return zembrix_hook_strdup(text);
}

/* unw_backtrace's shape: its first entry is the return address of its own
 * call, in the hooks' capture. */
static int g_verify;
static long g_walks, g_differ;
__attribute__((noinline, optimize("no-optimize-sibling-calls"))) static int rules_backtrace(void **frames, int capacity) {
    const int count = capture_rules(frames, capacity, 1);
    if (g_verify) {
        void *other[64];
        const int others = capture_libunwind(other, capacity < 64 ? capacity : 64, 1);
        ++g_walks;
        g_differ += others != count || memcmp(other, frames, (size_t)count * sizeof frames[0]) != 0;
    }
    __asm__ volatile("" ::: "memory");
    return count;
}

/* The stack modes' flags and unwinder; 0 for a name that is none. */
static int stack_mode(const char *mode) {
    static const struct {
        const char *name;
        int take;
    } kModes[] = {{"cap-", TAKE_CAPTURE}, {"full-", TAKE_CAPTURE | TAKE_MX | TAKE_LOOKUP}};
    size_t i;
    int u;
    if (strcmp(mode, "hash-fnv") == 0) return TAKE_FIXED | TAKE_FNV;
    if (strcmp(mode, "hash-mx") == 0) return TAKE_FIXED | TAKE_MX;
    if (strcmp(mode, "lookup") == 0) return TAKE_FIXED | TAKE_MX | TAKE_LOOKUP;
    if (strcmp(mode, "compare") == 0) return TAKE_COMPARE;
    if (strcmp(mode, "depth0") == 0) return TAKE_NOTHING;
    for (i = 0; i < sizeof kModes / sizeof kModes[0]; ++i) {
        const size_t length = strlen(kModes[i].name);
        if (strncmp(mode, kModes[i].name, length) != 0) continue;
        for (u = 0; u < UNWINDER_COUNT; ++u)
            if (strcmp(mode + length, unwinder_names[u]) == 0) {
                g_capture = unwinders[u];
                return kModes[i].take;
            }
    }
    return 0;
}
#endif

/* A document of 2,000 records: elements, attributes, text and entities. */
static char *make_document(size_t *length) {
    size_t capacity = 1 << 20, used = 0;
    char *text = (char *)malloc(capacity);
    int i;
    if (!text) exit(1);
    used += (size_t)sprintf(text, "<?xml version='1.0'?>\n<records>\n");
    for (i = 0; i < 2000; ++i) {
        if (capacity - used < 512) {
            capacity *= 2;
            if (!(text = (char *)realloc(text, capacity))) exit(1);
        }
        used += (size_t)sprintf(text + used,
                                "  <record id='r%d' kind='%s'><name>item %d &amp; more</name>"
                                "<size unit='b'>%d</size><tags><t>a%d</t><t>b%d</t></tags></record>\n",
                                i, i % 3 ? "leak" : "note", i, i * 37 % 1000, i % 17, i % 5);
    }
    used += (size_t)sprintf(text + used, "</records>\n");
    *length = used;
    return text;
}

static double cpu_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void parse_once(const char *text, size_t length) {
    xmlDocPtr doc = xmlReadMemory(text, (int)length, "bench.xml", NULL, XML_PARSE_NONET);
    if (!doc) {
        fprintf(stderr, "xml_client: the document did not parse\n");
        exit(1);
    }
    xmlFreeDoc(doc);
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    const long rounds = argc > 2 ? strtol(argv[2], NULL, 10) : 200;
    size_t length;
    char *text = make_document(&length);
    long round, calls;
    double start, cpu;
    int rc, leaked = 0;
    if (strcmp(mode, "libc") == 0) {
        rc = xmlMemSetup(libc_free, libc_malloc, libc_realloc, libc_strdup);
#ifndef XML_UNWIND_LIBC_ONLY
    } else if (strcmp(mode, "site") == 0) {
        rc = xmlMemSetup(site_free, site_malloc, site_realloc, site_strdup);
    } else if (strcmp(mode, "hooks") == 0) {
        rc = xmlMemSetup(hook_free, hook_malloc, hook_realloc, hook_strdup);
    } else if (strcmp(mode, "hooks-rules") == 0) {
        /* The hooks open libunwind at their first stack; the swap comes
         * after it. */
        if (unwinders_init() != 0) return 1;
        zembrix_hook_stack_depth(16);
        zembrix_hook_free(zembrix_hook_malloc(1));
        if (!zembrix_hooks_unw_backtrace_) {
            fprintf(stderr, "xml_unwind_client: the hooks did not open libunwind\n");
            return 1;
        }
        zembrix_hooks_unw_backtrace_ = rules_backtrace;
        g_verify = getenv("XML_UNWIND_VERIFY") != NULL;
        rc = xmlMemSetup(hook_free, hook_malloc, hook_realloc, hook_strdup);
    } else if ((g_take = stack_mode(mode)) != 0) {
        size_t i;
        if (unwinders_init() != 0) return 1;
        for (i = 0; i < STACK_WORDS; ++i) g_fixed[i] = (void *)(uintptr_t)(0x7f0000001000ull + i * 0x1230);
        rc = xmlMemSetup(hook_free, stack_malloc, stack_realloc, stack_strdup);
#endif
    } else {
        fprintf(stderr, "usage: xml_unwind_client libc|site|hooks|hooks-rules|depth0|cap-X|full-X|hash-fnv|hash-mx|lookup|compare "
                        "[ROUNDS]\n"
                        "  (X: libc, libgcc, libunwind, fp, rules)\n");
        return 2;
    }
    if (rc != 0) return 1;
#ifndef XML_UNWIND_LIBC_ONLY
    if (!getenv("ZEMBRIX_STACK_DEPTH") && strcmp(mode, "hooks-rules") != 0) zembrix_hook_stack_depth(0);
#endif
    xmlInitParser();
    parse_once(text, length);
    calls = g_calls;
    start = cpu_ns();
    for (round = 0; round < rounds; ++round) parse_once(text, length);
    cpu = cpu_ns() - start;
    calls = g_calls - calls;
    xmlCleanupParser();
    free(text);
#ifndef XML_UNWIND_LIBC_ONLY
    leaked = ZembrixCheckAndFree();
#endif
    printf("mode=%s rounds=%ld calls=%ld cpu_ms=%.1f cpu_ns_per_call=%.1f leaked=%d\n", mode, rounds, calls,
           cpu * 1e-6, cpu / (double)calls, leaked);
#ifndef XML_UNWIND_LIBC_ONLY
    if (g_verify) printf("walks=%ld differ_from_libunwind=%ld\n", g_walks, g_differ);
    if (g_compared) {
        int u;
        printf("stacks=%ld", g_compared);
        for (u = 0; u < UNWINDER_COUNT; ++u)
            printf(" %s_frames=%.2f %s_as_libgcc=%.1f%% %s_as_libunwind=%ld", unwinder_names[u],
                   (double)g_frames[u] / (double)g_compared, unwinder_names[u],
                   100.0 * (double)g_equal[u] / (double)g_compared, unwinder_names[u], g_equal_unw[u]);
        printf("\n");
        {
            struct unwind_rules_stats stats;
            unsigned long fallbacks = 0;
            unwind_rules_stats(&stats);
            for (u = 1; u < RULES_WHY_COUNT; ++u) fallbacks += stats.fallbacks[u];
            printf("rules_read=%lu rules_fallbacks=%lu rules_disagreed=%lu", stats.found, fallbacks, stats.disagreed);
            for (u = 1; u < RULES_WHY_COUNT; ++u)
                if (stats.fallbacks[u]) printf(" (%s)=%lu", rules_why_names[u], stats.fallbacks[u]);
            printf("\n");
        }
    }
#endif
    return 0;
}

/*
 * xml_client.c - the cost of zembrix/hooks.h's places on a real library:
 * libxml2 parsing a generated document, every allocation through ZembrixSite,
 * in one of four ways chosen on the command line:
 *
 *   site    allocator functions of the program's own that make the direct
 *           located call (the file and line of the call in this file): the
 *           reference
 *   hooks   zembrix/hooks.h's hooks, each block placed at the libxml2 code
 *           that asked for it
 *   skip1   the hooks reached through one wrapper of this program's, named
 *           to zembrix_hook_skip: a stack walk on every call
 *   skip3   through three nested skipped wrappers
 *
 * usage: xml_client MODE [ROUNDS]
 *
 * Parses the document ROUNDS times (default 200) and prints one line of
 * key=value figures: the CPU time of the parses and how many allocator calls
 * they made. The first round is not timed: the hooks look up each calling
 * address once, then read it from their table.
 */
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#ifndef ZEMBRIX_LOCATED
#error "xml_client measures ZembrixSite"
#endif

static long g_calls;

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

/* The skipped wrappers: exported, for the lookup to see their names, and
 * kept from inlining and tail calls so that each is a frame. */
#define WRAPPER __attribute__((visibility("default"), noinline, optimize("no-optimize-sibling-calls")))
WRAPPER void *wrap_malloc(size_t size) {
    void *block;
    ++g_calls;
    block = zembrix_hook_malloc(size);
    __asm__ volatile("" ::: "memory");
    return block;
}
WRAPPER void *wrap_realloc(void *block, size_t size) {
    void *moved;
    ++g_calls;
    moved = zembrix_hook_realloc(block, size);
    __asm__ volatile("" ::: "memory");
    return moved;
}
WRAPPER void wrap_free(void *block) {
    ++g_calls;
    zembrix_hook_free(block);
    __asm__ volatile("" ::: "memory");
}
WRAPPER char *wrap_strdup(const char *text) {
    char *copy;
    ++g_calls;
    copy = zembrix_hook_strdup(text);
    __asm__ volatile("" ::: "memory");
    return copy;
}
WRAPPER void *outer_malloc(size_t size) {
    void *block = wrap_malloc(size);
    __asm__ volatile("" ::: "memory");
    return block;
}
WRAPPER void *outer2_malloc(size_t size) {
    void *block = outer_malloc(size);
    __asm__ volatile("" ::: "memory");
    return block;
}
WRAPPER void *outer_realloc(void *block, size_t size) {
    void *moved = wrap_realloc(block, size);
    __asm__ volatile("" ::: "memory");
    return moved;
}
WRAPPER void *outer2_realloc(void *block, size_t size) {
    void *moved = outer_realloc(block, size);
    __asm__ volatile("" ::: "memory");
    return moved;
}
WRAPPER void outer_free(void *block) {
    wrap_free(block);
    __asm__ volatile("" ::: "memory");
}
WRAPPER void outer2_free(void *block) {
    outer_free(block);
    __asm__ volatile("" ::: "memory");
}
WRAPPER char *outer_strdup(const char *text) {
    char *copy = wrap_strdup(text);
    __asm__ volatile("" ::: "memory");
    return copy;
}
WRAPPER char *outer2_strdup(const char *text) {
    char *copy = outer_strdup(text);
    __asm__ volatile("" ::: "memory");
    return copy;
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
    int rc;
    if (strcmp(mode, "site") == 0) {
        rc = xmlMemSetup(site_free, site_malloc, site_realloc, site_strdup);
    } else if (strcmp(mode, "hooks") == 0) {
        rc = xmlMemSetup(hook_free, hook_malloc, hook_realloc, hook_strdup);
    } else if (strcmp(mode, "skip1") == 0 || strcmp(mode, "skip3") == 0) {
        static const char *const kWrappers[] = {"wrap_malloc",   "wrap_realloc",   "wrap_free",   "wrap_strdup",
                                                "outer_malloc",  "outer_realloc",  "outer_free",  "outer_strdup",
                                                "outer2_malloc", "outer2_realloc", "outer2_free", "outer2_strdup"};
        size_t i;
        for (i = 0; i < sizeof kWrappers / sizeof kWrappers[0]; ++i) zembrix_hook_skip(kWrappers[i]);
        rc = mode[4] == '1' ? xmlMemSetup(wrap_free, wrap_malloc, wrap_realloc, wrap_strdup)
                            : xmlMemSetup(outer2_free, outer2_malloc, outer2_realloc, outer2_strdup);
    } else {
        fprintf(stderr, "usage: xml_client site|hooks|skip1|skip3 [ROUNDS]\n");
        return 2;
    }
    if (rc != 0) return 1;
    xmlInitParser();
    parse_once(text, length); /* the hooks meet every calling address here */
    calls = g_calls;
    start = cpu_ns();
    for (round = 0; round < rounds; ++round) parse_once(text, length);
    cpu = cpu_ns() - start;
    calls = g_calls - calls;
    xmlCleanupParser();
    free(text);
    printf("mode=%s rounds=%ld calls=%ld cpu_ms=%.1f cpu_ns_per_call=%.1f leaked=%d\n", mode, rounds, calls,
           cpu * 1e-6, cpu / (double)calls, ZembrixCheckAndFree());
    return 0;
}

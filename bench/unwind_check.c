/*
 * unwind_check.c - what each unwinder of unwinders.h gives, frame by frame,
 * where it matters to the hooks:
 *
 *   1. an allocation inside libxml2 (xmlGetProp's copy of the value, made
 *      through the hooked malloc), called from read_attribute below: every
 *      frame named as the hooks would name it (zembrix_hook_place), and
 *      whether the stack reaches read_attribute and main;
 *   2. from inside a signal handler, the signal raised in raise_in_program;
 *   3. through a module's function after another module was unloaded from
 *      the same address (two builds of bench/unwind_plugin.c with frames of
 *      different sizes but the same return address, loaded in turn).
 *
 * After each case, a "rules" line: how capture_rules got its frames (rules
 * read from the tables, walks that took the rest from libunwind and why),
 * and whether they are libunwind's, word for word.
 *
 * usage: unwind_check PLUGIN_A PLUGIN_B
 * Prints the frames and one "verdict" line per candidate and case; exits 0
 * (the verdicts are findings, not failures) unless a case could not run.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "unwinders.h"

enum { DEPTH = 16 };
#define EXPORTED __attribute__((visibility("default"), noinline, optimize("no-optimize-sibling-calls")))

struct taken {
    void *frames[UNWINDER_COUNT][DEPTH];
    int counts[UNWINDER_COUNT];
};

/* Names `symbol` a frame of the stack (a dynamic symbol: dladdr). */
static int has_frame(const struct taken *taken, int u, const char *symbol) {
    int i;
    for (i = 0; i < taken->counts[u]; ++i) {
        Dl_info info;
        if (dladdr(taken->frames[u][i], &info) && info.dli_sname && strcmp(info.dli_sname, symbol) == 0) return 1;
    }
    return 0;
}

static struct unwind_rules_stats g_rules_before;

static void print_rules(const char *title, const struct taken *taken) {
    struct unwind_rules_stats now;
    int i, any = 0;
    const int same = taken->counts[UNWINDER_RULES] == taken->counts[UNWINDER_LIBUNWIND] &&
                     memcmp(taken->frames[UNWINDER_RULES], taken->frames[UNWINDER_LIBUNWIND],
                            (size_t)taken->counts[UNWINDER_RULES] * sizeof(void *)) == 0;
    unwind_rules_stats(&now);
    printf("rules %-22s as-libunwind=%s rules-read=%lu fallbacks:", title, same ? "yes" : "no",
           now.found - g_rules_before.found);
    for (i = 1; i < RULES_WHY_COUNT; ++i)
        if (now.fallbacks[i] != g_rules_before.fallbacks[i]) {
            printf(" %s=%lu", rules_why_names[i], now.fallbacks[i] - g_rules_before.fallbacks[i]);
            any = 1;
        }
    printf("%s\n", any ? "" : " none");
    g_rules_before = now;
}

static void print_case(const char *title, const struct taken *taken, const char *program_function) {
    int u, i;
    printf("== %s\n", title);
    for (u = 0; u < UNWINDER_COUNT; ++u) {
        printf("-- %s: %d frames\n", unwinder_names[u], taken->counts[u]);
        for (i = 0; i < taken->counts[u]; ++i) {
            const char *place = zembrix_hook_place(taken->frames[u][i]);
            printf("  #%-2d %s\n", i, place ? place : "(null)");
        }
    }
    for (u = 0; u < UNWINDER_COUNT; ++u) {
        /* Frame for frame against libgcc's, which reads the unwind tables. */
        int same = 0;
        while (same < taken->counts[u] && same < taken->counts[UNWINDER_LIBGCC] &&
               taken->frames[u][same] == taken->frames[UNWINDER_LIBGCC][same])
            ++same;
        printf("verdict %-9s %-22s frames=%-2d %s=%s main=%s same-as-libgcc-for=%d\n", unwinder_names[u], title,
               taken->counts[u], program_function, has_frame(taken, u, program_function) ? "yes" : "no",
               has_frame(taken, u, "main") ? "yes" : "no", same);
    }
    print_rules(title, taken);
}

/* ---- 1. inside libxml2 */
static struct taken g_xml;
static int g_armed;

static void *check_malloc(size_t size) {
    if (g_armed) {
        int u;
        g_armed = 0;
        for (u = 0; u < UNWINDER_COUNT; ++u) g_xml.counts[u] = unwinders[u](g_xml.frames[u], DEPTH, 1);
    }
    return zembrix_hook_malloc(size);
}
static void *check_realloc(void *block, size_t size) { return zembrix_hook_realloc(block, size); }
static void check_free(void *block) { zembrix_hook_free(block); }
static char *check_strdup(const char *text) { return zembrix_hook_strdup(text); }

EXPORTED char *read_attribute(xmlNodePtr node) {
    char *value;
    g_armed = 1;
    value = (char *)xmlGetProp(node, (const xmlChar *)"kind");
    g_armed = 0;
    __asm__ volatile("" ::: "memory");
    return value;
}

/* ---- 2. a signal handler */
static struct taken g_signal;
static void on_signal(int number) {
    int u;
    (void)number;
    for (u = 0; u < UNWINDER_COUNT; ++u) g_signal.counts[u] = unwinders[u](g_signal.frames[u], DEPTH, 0);
}
EXPORTED void raise_in_program(void) {
    raise(SIGUSR1);
    __asm__ volatile("" ::: "memory");
}

/* ---- 3. modules unloaded and loaded */
static struct taken g_plugin;
EXPORTED int plugin_callback(void) {
    int u;
    for (u = 0; u < UNWINDER_COUNT; ++u) g_plugin.counts[u] = unwinders[u](g_plugin.frames[u], DEPTH, 0);
    __asm__ volatile("" ::: "memory");
    return 1;
}
EXPORTED int call_plugin(const char *path, int print) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    int (*call)(int (*)(void));
    Dl_info info;
    if (!handle || !(call = (int (*)(int (*)(void)))dlsym(handle, "plugin_call"))) {
        fprintf(stderr, "unwind_check: cannot load %s: %s\n", path, dlerror());
        return -1;
    }
    call(plugin_callback);
    if (print) {
        char title[64];
        dladdr((void *)call, &info);
        snprintf(title, sizeof title, "module at %p", info.dli_fbase);
        print_case(title, &g_plugin, "plugin_call");
    }
    dlclose(handle);
    __asm__ volatile("" ::: "memory");
    return 0;
}

int main(int argc, char **argv) {
    static const char kDocument[] = "<record kind='leak'/>";
    xmlDocPtr doc;
    char *value;
    struct sigaction action;
    if (argc != 3) {
        fprintf(stderr, "usage: unwind_check PLUGIN_A PLUGIN_B\n");
        return 2;
    }
    unwinders_init();
    unwind_rules_stats(&g_rules_before);

    if (xmlMemSetup(check_free, check_malloc, check_realloc, check_strdup) != 0) return 1;
    doc = xmlReadMemory(kDocument, (int)sizeof kDocument - 1, "check.xml", NULL, XML_PARSE_NONET);
    if (!doc) return 1;
    value = read_attribute(xmlDocGetRootElement(doc));
    print_case("inside libxml2", &g_xml, "read_attribute");
    check_free(value);
    xmlFreeDoc(doc);
    xmlCleanupParser();

    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, NULL) != 0) return 1;
    raise_in_program();
    print_case("in a signal handler", &g_signal, "raise_in_program");

    /* A first, then B where A was (the loader takes the freed range again),
     * then A again: an unwinder that kept what it read of a module's
     * tables must notice the module changed. A's and B's callback returns
     * to the same address, from frames of different sizes. */
    if (call_plugin(argv[1], 1) != 0 || call_plugin(argv[2], 1) != 0 || call_plugin(argv[1], 1) != 0) return 1;
    return ZembrixCheckAndFree() == 0 ? 0 : 1;
}

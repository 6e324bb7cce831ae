/* zembrix/hooks.h's places on a module of the tests' own: the text's form,
 * the module, symbol and path it names, the address addr2line takes (on
 * Linux, checked with addr2line itself, in a position-independent and a
 * fixed-address program), wrappers looked through, the countdown, and the
 * table of places filled from several threads at once. */
#if !defined(_WIN32)
#  define _GNU_SOURCE /* RTLD_NOLOAD */
#endif
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <pthread.h>
#endif

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include <zembrix/faults.h>
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "hook_probe.h"
#include "place_parts.h"

#if defined(_WIN32)
#  define PROBE_MODULE "zembrix_hook_probe.dll"
#  define HOST_API __declspec(dllexport)
#else
#  define PROBE_MODULE "libzembrix_hook_probe.so"
#  define HOST_API __attribute__((visibility("default")))
#endif

#include "check.h"

/* An allocator that records the place of its caller, as the hooks see it. */
static const char *recorded;
static const void *recorded_address;
static const void *direct_returned; /* in probe_direct */
__attribute__((noinline)) static void *recorder(size_t size) {
    recorded_address = __builtin_extract_return_addr(__builtin_return_address(0));
    recorded = zembrix_hook_place(recorded_address);
    return malloc(size);
}

/* The program's own allocating function (exported, for the lookup to see
 * its name). */
HOST_API __attribute__((noinline)) void *host_direct(size_t size) {
    void *block = probe_direct == NULL ? NULL : recorder(size);
    return block;
}

static int lowercase_hex(const char *place) {
    const char *at;
    for (at = strstr(place, "0x"); at; at = strstr(at, "0x"))
        for (at += 2; (*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f') || (*at >= 'A' && *at <= 'F'); ++at)
            if (*at >= 'A' && *at <= 'F') return 0;
    return 1;
}

struct place_case {
    const char *what;
    void *(*call)(size_t size);
    const char *module;   /* the module's file name; NULL: this program's */
    const char *symbol;   /* the symbol the place names; NULL: the MODULE+0xOFF form */
    const char *function; /* what addr2line names at ADDR */
    const char *anchor;   /* an exported function of the same module */
};

/* Where the exported `symbol` of the case's module is now. */
static uintptr_t run_time_address(const struct place_case *c, const char *symbol) {
#if defined(_WIN32)
    HMODULE module = GetModuleHandleA(c->module);
    return module ? (uintptr_t)GetProcAddress(module, symbol) : 0;
#else
    /* By the library's own handle: in a fixed-address program the
     * program's name for a library function is its own stub. */
    void *module = c->module ? dlopen(c->module, RTLD_LAZY | RTLD_NOLOAD) : dlopen(NULL, RTLD_LAZY);
    const uintptr_t at = module ? (uintptr_t)dlsym(module, symbol) : 0;
    if (module) dlclose(module);
    return at;
#endif
}

/* OFF and ADDR to the byte, for a place made from the return address
 * `returned`: both name the call's last byte, one before it. OFF is taken
 * from the symbol's address as the loader gives it (from the module's base
 * in the MODULE+0xOFF form); ADDR from nm's address of the module's anchor
 * and where the loader put it. */
static void check_exact(const struct place_case *c, const struct parts *parts, uintptr_t returned) {
    const uintptr_t call = returned - 1, anchor = run_time_address(c, c->anchor);
    CHECK(anchor != 0, "%s: %s is not found in its module", c->what, c->anchor);
    if (c->symbol) {
        const uintptr_t start = run_time_address(c, c->symbol);
        CHECK(start != 0 && parts->offset == call - start, "%s: offset 0x%llx, not 0x%llx", c->what, parts->offset,
              (unsigned long long)(call - start));
    } else {
#if defined(_WIN32)
        const uintptr_t base = (uintptr_t)GetModuleHandleA(c->module);
        CHECK(parts->offset == call - base, "%s: offset 0x%llx from the module's base, not 0x%llx", c->what,
              parts->offset, (unsigned long long)(call - base));
#else
        /* The module was linked at 0: ADDR, checked below, is its offset. */
        CHECK(parts->offset == parts->address, "%s: offset 0x%llx from the module's base, not ADDR 0x%llx", c->what,
              parts->offset, parts->address);
#endif
    }
#if !defined(_WIN32)
    {
        const unsigned long long linked = nm_address(parts->path, c->anchor);
        CHECK(linked != 0, "%s: nm does not list %s in %s", c->what, c->anchor, parts->path);
        CHECK(parts->address == call - (anchor - linked), "%s: ADDR 0x%llx, not 0x%llx", c->what, parts->address,
              (unsigned long long)(call - (anchor - linked)));
    }
#endif
}

static void check_place(const struct place_case *c, const char *place, const char *program, uintptr_t returned) {
    struct parts parts;
    const char *module = c->module ? c->module : base_name(program);
    CHECK(place != NULL, "%s: no place", c->what);
    if (!place) return;
    printf("%s: %s\n", c->what, place);
    CHECK(take_apart(place, &parts), "%s: not a place: %s", c->what, place);
    CHECK(lowercase_hex(place), "%s: hex not in lowercase: %s", c->what, place);
    CHECK(strcmp(parts.module, module) == 0, "%s: module %s, not %s: %s", c->what, parts.module, module, place);
    CHECK(strcmp(base_name(parts.path), module) == 0 && parts.path[0] != '\0' && base_name(parts.path) != parts.path,
          "%s: the path does not end in the module: %s", c->what, place);
    if (c->symbol) {
        CHECK(strcmp(parts.symbol, c->symbol) == 0, "%s: symbol %s, not %s: %s", c->what, parts.symbol, c->symbol,
              place);
    } else {
        CHECK(parts.symbol[0] == '\0', "%s: names a symbol, none is exported there: %s", c->what, place);
    }
    if (returned) check_exact(c, &parts, returned);
#if !defined(_WIN32)
    {
        char function[256];
        CHECK(addr2line_function(parts.path, parts.address, function, sizeof function) &&
                  strcmp(function, c->function) == 0,
              "%s: addr2line names %s at the place's address, not %s: %s", c->what, function, c->function, place);
    }
#endif
}

static void check_places(const char *program) {
    const struct place_case cases[] = {
        {"an exported function of a library", probe_direct, PROBE_MODULE, "probe_direct", "probe_direct",
         "probe_direct"},
        {"a function the library does not export", probe_via_hidden, PROBE_MODULE, NULL, "probe_hidden",
         "probe_direct"},
        {"a function of the program", host_direct, NULL, "host_direct", "host_direct", "host_direct"},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        void *block;
        recorded = NULL;
        probe_use(recorder);
        block = cases[i].call(8);
        free(block);
        check_place(&cases[i], recorded, program, (uintptr_t)recorded_address);
        if (i == 0) direct_returned = recorded_address;
    }
}

#ifdef ZEMBRIX_LOCATED
/* Through the hooks themselves: the place the block carries, with line 0,
 * and the wrapper looked through. */
static void check_hooked_places(const char *program) {
    const struct place_case cases[] = {
        {"a block from an exported function", probe_direct, PROBE_MODULE, "probe_direct", "probe_direct",
         "probe_direct"},
        {"a block through a skipped wrapper", probe_through_wrapper, PROBE_MODULE, "probe_through_wrapper",
         "probe_through_wrapper", "probe_direct"},
        {"a block through six skipped wrappers", probe_through_chain, PROBE_MODULE, "probe_through_chain",
         "probe_through_chain", "probe_direct"},
    };
    static const char *const kWrappers[] = {"probe_wrapper", "probe_chain_1", "probe_chain_2", "probe_chain_3",
                                            "probe_chain_4", "probe_chain_5", "probe_chain_6"};
    size_t i;
    for (i = 0; i < sizeof kWrappers / sizeof kWrappers[0]; ++i)
        CHECK(zembrix_hook_skip(kWrappers[i]) == 0, "%s was not taken", kWrappers[i]);
    probe_use(zembrix_hook_malloc);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        zbx_block_header header;
        char *block = (char *)cases[i].call(8);
        CHECK(block != NULL, "%s: no block", cases[i].what);
        if (!block) continue;
        memcpy(&header, block - ZEMBRIX_HEADER_SIZE, sizeof header);
        CHECK(header.line == 0, "%s: line %d", cases[i].what, (int)header.line);
        check_place(&cases[i], header.file, program, 0);
        if (i == 0)
            CHECK(header.file == zembrix_hook_place(direct_returned),
                  "the hook placed the block elsewhere than its return address: %s", header.file);
        zembrix_hook_free(block);
    }
}
#endif

/* The countdown: the n-th allocation through the hooks, and only it, is
 * refused with null. */
static void check_countdown(void) {
    static const int kArmed[] = {1, 2, 3};
    size_t i;
    probe_use(zembrix_hook_malloc);
    for (i = 0; i < sizeof kArmed / sizeof kArmed[0]; ++i) {
        void *blocks[4];
        int k;
        zembrix_fail_after(kArmed[i]);
        for (k = 0; k < 4; ++k) blocks[k] = probe_direct(16);
        zembrix_fail_off();
        for (k = 0; k < 4; ++k) {
            CHECK((blocks[k] == NULL) == (k + 1 == kArmed[i]), "armed at %d: allocation %d gave %p", kArmed[i], k + 1,
                  blocks[k]);
            zembrix_hook_free(blocks[k]);
        }
    }
}

/* Every allocating form, refused, fails as the C library's allocator does:
 * null, errno ENOMEM, and a block handed in kept; granted, a block. */
static void *try_malloc(void *block) { return (void)block, zembrix_hook_malloc(16); }
static void *try_calloc(void *block) { return (void)block, zembrix_hook_calloc(2, 8); }
static void *try_realloc(void *block) { return zembrix_hook_realloc(block, 64); }
static void *try_strdup(void *block) { return (void)block, zembrix_hook_strdup("refused"); }
static void *try_lua(void *block) { return zembrix_hook_lua_alloc(NULL, block, 16, 64); }
static void *try_zalloc(void *block) { return (void)block, zembrix_hook_zalloc(NULL, 2, 8); }
static void *try_pcre2(void *block) { return (void)block, zembrix_hook_pcre2_malloc(16, NULL); }
static void *try_freetype_alloc(void *block) {
    struct zembrix_freetype_memory memory;
    zembrix_hook_freetype_memory(&memory);
    return (void)block, memory.alloc(NULL, 16);
}
static void *try_freetype_realloc(void *block) {
    struct zembrix_freetype_memory memory;
    zembrix_hook_freetype_memory(&memory);
    return memory.realloc(NULL, 16, 64, block);
}

static void check_refusals(void) {
    static const struct {
        const char *name;
        void *(*call)(void *block);
        int resizes; /* takes a block of 16 bytes */
    } kForms[] = {
        {"malloc", try_malloc, 0},   {"calloc", try_calloc, 0},
        {"realloc", try_realloc, 1}, {"strdup", try_strdup, 0},
        {"lua_alloc", try_lua, 1},   {"zalloc", try_zalloc, 0},
        {"pcre2_malloc", try_pcre2, 0}, {"FreeType alloc", try_freetype_alloc, 0},
        {"FreeType realloc", try_freetype_realloc, 1},
    };
    size_t i;
    for (i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
        void *block = kForms[i].resizes ? zembrix_hook_malloc(16) : NULL, *got;
        if (block) memset(block, 'z', 16);
        errno = 0;
        zembrix_fail_after(1);
        got = kForms[i].call(block);
        zembrix_fail_off();
        CHECK(got == NULL && errno == ENOMEM, "%s refused: gave %p, errno %d", kForms[i].name, got, errno);
        CHECK(!block || ((const char *)block)[15] == 'z', "%s refused: the block handed in changed", kForms[i].name);
        got = kForms[i].call(block);
        CHECK(got != NULL, "%s granted: gave null", kForms[i].name);
        zembrix_hook_free(got ? got : block);
    }
}

/* A request no allocator can serve fails as the C library's does too:
 * null and errno ENOMEM, a block handed in kept, whichever form asks. */
static void *huge_malloc(void *block) { return (void)block, zembrix_hook_malloc(SIZE_MAX); }
static void *huge_calloc(void *block) { return (void)block, zembrix_hook_calloc(SIZE_MAX / 2 + 1, 2); }
static void *huge_realloc(void *block) { return zembrix_hook_realloc(block, SIZE_MAX); }
static void *huge_lua(void *block) { return zembrix_hook_lua_alloc(NULL, block, 16, SIZE_MAX); }
static void *huge_pcre2(void *block) { return (void)block, zembrix_hook_pcre2_malloc(SIZE_MAX, NULL); }
static void *huge_openssl_malloc(void *block) {
    return (void)block, zembrix_hook_openssl_malloc(SIZE_MAX, "crypto/huge.c", 1);
}
static void *huge_openssl_realloc(void *block) {
    return zembrix_hook_openssl_realloc(block, SIZE_MAX, "crypto/huge.c", 2);
}

static void check_oversized(void) {
    static const struct {
        const char *name;
        void *(*call)(void *block);
        int resizes;
    } kForms[] = {
        {"malloc", huge_malloc, 0},           {"calloc", huge_calloc, 0},
        {"realloc", huge_realloc, 1},         {"lua_alloc", huge_lua, 1},
        {"pcre2_malloc", huge_pcre2, 0},      {"openssl_malloc", huge_openssl_malloc, 0},
        {"openssl_realloc", huge_openssl_realloc, 1},
    };
    size_t i;
    for (i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
        void *block = kForms[i].resizes ? zembrix_hook_malloc(16) : NULL, *got;
        if (block) memset(block, 'z', 16);
        errno = 0;
        got = kForms[i].call(block);
        CHECK(got == NULL && errno == ENOMEM, "%s too large: gave %p, errno %d", kForms[i].name, got, errno);
        CHECK(!block || ((const char *)block)[15] == 'z', "%s too large: the block handed in changed", kForms[i].name);
        zembrix_hook_free(got ? got : block);
    }
}

/* A negative size, which FreeType's and SQLite's signed sizes can carry, is
 * refused before the countdown is asked: the refusal it was due to give
 * falls on the next allocation. */
static void *negative_freetype_alloc(void) {
    struct zembrix_freetype_memory memory;
    zembrix_hook_freetype_memory(&memory);
    return memory.alloc(NULL, -1);
}
static void *negative_freetype_realloc(void) {
    struct zembrix_freetype_memory memory;
    zembrix_hook_freetype_memory(&memory);
    return memory.realloc(NULL, 0, -8, NULL);
}
static void *negative_sqlite_malloc(void) {
    struct zembrix_sqlite_mem_methods methods;
    zembrix_hook_sqlite_methods(&methods);
    return methods.xMalloc(-1);
}

static void check_negative_sizes(void) {
    static const struct {
        const char *name;
        void *(*call)(void);
    } kForms[] = {
        {"FreeType alloc", negative_freetype_alloc},
        {"FreeType realloc", negative_freetype_realloc},
        {"SQLite xMalloc", negative_sqlite_malloc},
    };
    size_t i;
    for (i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
        void *got, *next;
        zembrix_fail_after(1);
        got = kForms[i].call();
        next = zembrix_hook_malloc(8);
        zembrix_fail_off();
        CHECK(got == NULL, "%s of a negative size gave a block", kForms[i].name);
        CHECK(next == NULL, "%s of a negative size asked the countdown", kForms[i].name);
        zembrix_hook_free(next);
    }
}

/* Several threads look up the same fresh addresses in different orders,
 * growing the table as they go: each address must come out as one text. */
enum { kThreads = 4, kAddresses = 3000 };
static const char *seen[kThreads][kAddresses];
static const char *code_start;

#if defined(_WIN32)
static DWORD WINAPI look_up(LPVOID arg) {
#else
static void *look_up(void *arg) {
#endif
    const int thread = (int)(intptr_t)arg;
    int i;
    for (i = 0; i < kAddresses; ++i) {
        const int at = thread % 2 ? kAddresses - 1 - i : (i * 7 + thread) % kAddresses;
        seen[thread][at] = zembrix_hook_place(code_start + 1 + at);
    }
    return 0;
}

static void check_threads(void) {
    int t, i;
    /* Code inside the library (in a fixed-address program, the address of
     * one of its functions is the program's own stub). */
    probe_use(recorder);
    free(probe_direct(8));
    code_start = (const char *)recorded_address;
#if defined(_WIN32)
    HANDLE threads[kThreads];
    for (t = 0; t < kThreads; ++t) threads[t] = CreateThread(NULL, 0, look_up, (LPVOID)(intptr_t)t, 0, NULL);
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
#else
    pthread_t threads[kThreads];
    for (t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, look_up, (void *)(intptr_t)t);
    for (t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
#endif
    for (i = 0; i < kAddresses; ++i) {
        struct parts parts;
        for (t = 1; t < kThreads; ++t)
            CHECK(seen[t][i] == seen[0][i], "address %d: threads 0 and %d got different texts", i, t);
        CHECK(seen[0][i] && take_apart(seen[0][i], &parts) && strcmp(parts.module, PROBE_MODULE) == 0,
              "address %d: %s", i, seen[0][i] ? seen[0][i] : "(null)");
        CHECK(zembrix_hook_place(code_start + 1 + i) == seen[0][i], "address %d: looked up again, another text", i);
    }
}

int main(int argc, char **argv) {
    (void)argc;
    check_places(argv[0]);
#ifdef ZEMBRIX_LOCATED
    check_hooked_places(argv[0]);
#endif
    check_countdown();
    check_refusals();
    check_oversized();
    check_negative_sizes();
    check_threads();
    CHECK(ZembrixCheckAndFree() == 0, "blocks left");
    printf("%s: %d failed checks\n", argv[0], failures);
    return failures != 0;
}

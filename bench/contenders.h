// The three contenders of the micro-benchmarks, callable from one process.
//
// ZembrixBare and ZembrixSite export the same names, so neither is linked:
// both are loaded with dlopen(RTLD_LOCAL) and called through the addresses
// dlsym gives back. The C library is called through pointers as well, so
// every contender pays the same indirect call (a linked host pays it too,
// through the PLT). Each contender is a type with static functions, so the
// benchmark templates compile to the same loop for all three.
#ifndef ZEMBRIX_BENCH_CONTENDERS_H
#define ZEMBRIX_BENCH_CONTENDERS_H

#include <zembrix.h>  // callback types only: no xz_* name is linked

#include <cstddef>
#include <cstdint>

namespace zb {

struct PlainApi {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
    char *(*strdup)(const char *);
    int (*check)();
};

struct LocatedApi {
    void *(*malloc)(size_t, const char *, int32_t);
    void *(*calloc)(size_t, size_t, const char *, int32_t);
    void *(*realloc)(void *, size_t, const char *, int32_t);
    void (*free)(void *, const char *, int32_t);
    char *(*strdup)(const char *, const char *, int32_t);
    int (*check)();
};

extern PlainApi g_libc;
extern PlainApi g_bare;
extern LocatedApi g_site;

// Loads both libraries and sends their warnings and reports to a procedure
// that discards them. Exits with a message if a library cannot be loaded.
void LoadContenders();

struct Libc {
    static constexpr const char *kName = "libc";
    static constexpr bool kChecks = false;
    static void *Malloc(size_t n) { return g_libc.malloc(n); }
    static void *Calloc(size_t c, size_t n) { return g_libc.calloc(c, n); }
    static void *Realloc(void *p, size_t n) { return g_libc.realloc(p, n); }
    static void Free(void *p) { g_libc.free(p); }
    static char *Strdup(const char *s) { return g_libc.strdup(s); }
    static int Check() { return 0; }
};

struct Bare {
    static constexpr const char *kName = "bare";
    static constexpr bool kChecks = true;
    static void *Malloc(size_t n) { return g_bare.malloc(n); }
    static void *Calloc(size_t c, size_t n) { return g_bare.calloc(c, n); }
    static void *Realloc(void *p, size_t n) { return g_bare.realloc(p, n); }
    static void Free(void *p) { g_bare.free(p); }
    static char *Strdup(const char *s) { return g_bare.strdup(s); }
    static int Check() { return g_bare.check(); }
};

// Every call names a place, as a host using ZEMBRIX_HERE would.
struct Site {
    static constexpr const char *kName = "site";
    static constexpr bool kChecks = true;
    static constexpr const char *kFile = "bench/micro_bench.cpp";
    static void *Malloc(size_t n) { return g_site.malloc(n, kFile, 101); }
    static void *Calloc(size_t c, size_t n) { return g_site.calloc(c, n, kFile, 102); }
    static void *Realloc(void *p, size_t n) { return g_site.realloc(p, n, kFile, 103); }
    static void Free(void *p) { g_site.free(p, kFile, 104); }
    static char *Strdup(const char *s) { return g_site.strdup(s, kFile, 105); }
    static int Check() { return g_site.check(); }
};

}  // namespace zb

#endif

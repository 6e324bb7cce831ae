/*
 * Fills the function-pointer tables through which the benchmarks call each allocator. The two
 * Zembrix tables stay null until LoadContenders has opened each library and looked up its symbols,
 * so it must run before any call through them. A library or symbol that cannot be found ends the
 * process with status 2.
 */
#include "contenders.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zb {

// The check entry can be null because Libc::Check returns 0 without reading it.
PlainApi g_libc = {&std::malloc, &std::calloc, &std::realloc, &std::free, &::strdup, nullptr};
PlainApi g_bare = {};
LocatedApi g_site = {};

namespace {

void Discard(const char *) {}

// RTLD_LOCAL keeps each library's names to itself: the two define the same
// symbols, and neither may resolve to the other's.
void *Open(const char *path) {
    // RTLD_NOW resolves the library's undefined functions here rather than during a timed call.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::exit(2);
    }
    return handle;
}

template <typename T>
void Bind(void *handle, const char *name, T &fn) {
    void *address = dlsym(handle, name);
    if (!address) {
        std::fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
        std::exit(2);
    }
    std::memcpy(&fn, &address, sizeof fn);  // object to function pointer, as POSIX allows
}

template <typename Api>
void BindAll(void *handle, Api &api) {
    Bind(handle, "xz_malloc", api.malloc);
    Bind(handle, "xz_calloc", api.calloc);
    Bind(handle, "xz_realloc", api.realloc);
    Bind(handle, "xz_free", api.free);
    Bind(handle, "xz_strdup", api.strdup);
    Bind(handle, "ZembrixCheckAndFree", api.check);
    void (*set_warn)(WarnProc) = nullptr;
    void (*set_log)(LogProc) = nullptr;
    Bind(handle, "SetZembrixWarnProc", set_warn);
    Bind(handle, "SetZembrixLogProc", set_log);
    set_warn(&Discard);
    set_log(&Discard);
}

}  // namespace

void LoadContenders() {
    const char *bare = std::getenv("ZEMBRIX_BENCH_BARE");
    const char *site = std::getenv("ZEMBRIX_BENCH_SITE");
    // Both libraries export the same names, so swapped paths would still bind, but calls would
    // then pass arguments that do not match the signatures.
    BindAll(Open(bare ? bare : ZB_BARE_LIBRARY), g_bare);
    BindAll(Open(site ? site : ZB_SITE_LIBRARY), g_site);
}

}  // namespace zb

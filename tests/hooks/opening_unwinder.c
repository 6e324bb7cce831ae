/* A stand-in for libunwind.so.8, found through LD_LIBRARY_PATH by the
 * hooks' dlopen: it has no unw_backtrace (the hooks fall back to
 * backtrace), and its constructor hands the opening thread to the host's
 * unwinder_opening, which holds it there while the host forks. */
#include <dlfcn.h>

__attribute__((constructor)) static void opening(void) {
    void (*held)(void);
    void *symbol = dlsym(RTLD_DEFAULT, "unwinder_opening");
    __builtin_memcpy(&held, &symbol, sizeof symbol);
    if (held) held();
}

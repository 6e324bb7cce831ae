/* A host that loads the library, allocates a block, checks and unloads it,
 * over and over, as a plug-in host or a test runner that loads each suite
 * does. Nothing of the library's runs at unload, so whatever a check keeps
 * is lost to the host for good: the host's memory must stay flat.
 *
 *   load_cycles LIBRARY plain|located
 *
 * Exit status 0 when the memory after the last cycle is within a margin of
 * the memory after the warm-up ones. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define PSAPI_VERSION 2 /* K32GetProcessMemoryInfo, from kernel32 */
#include <windows.h>
#include <psapi.h>
typedef HMODULE library;
static library open_library(const char *path) { return LoadLibraryA(path); }
static void *find(library lib, const char *name) { return (void *)GetProcAddress(lib, name); }
static int close_library(library lib) { return FreeLibrary(lib) ? 0 : -1; }
/* Committed private memory: what mapped pages cost the process. */
static double memory_kib(void) {
    PROCESS_MEMORY_COUNTERS_EX counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS *)&counters, sizeof counters))
        return -1;
    return (double)counters.PrivateUsage / 1024.0;
}
#else
#include <dlfcn.h>
typedef void *library;
static library open_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *find(library lib, const char *name) { return dlsym(lib, name); }
static int close_library(library lib) { return dlclose(lib); }
/* Anonymous memory mapped into the process (the heap included), from the
 * process's map, which an emulator such as qemu-user keeps for its guest:
 * the index's pages are anonymous mappings of their own. */
static double memory_kib(void) {
    char line[512];
    double total = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    while (fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        int path_at = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2) continue;
        if (path_at == 0 || line[path_at] == '\n' || line[path_at] == '\0' ||
            strncmp(line + path_at, "[heap]", 6) == 0) {
            total += (double)(end - start) / 1024.0;
        }
    }
    fclose(maps);
    return total;
}
#endif

enum { kWarmUp = 50, kCycles = 1000 };
static const double kMarginKib = 1024; /* a kept leaf and directory each cycle would be 8,000 */

typedef void (*warn_setter)(void (*)(const char *));
typedef int (*check_fn)(void);
typedef void *(*plain_malloc)(size_t);
typedef void *(*located_malloc)(size_t, const char *, int);

static void quiet(const char *text) { (void)text; }

/* One cycle; 0 when every step worked. */
static int cycle(const char *path, int located) {
    library lib = open_library(path);
    void *block;
    if (!lib) {
        fprintf(stderr, "cannot load %s\n", path);
        return -1;
    }
    ((warn_setter)find(lib, "SetZembrixWarnProc"))(quiet);
    block = located ? ((located_malloc)find(lib, "xz_malloc"))(40, "load_cycles.c", __LINE__)
                    : ((plain_malloc)find(lib, "xz_malloc"))(40);
    if (!block || ((check_fn)find(lib, "ZembrixCheckAndFree"))() != 1) {
        fputs("the block was not allocated and released\n", stderr);
        return -1;
    }
    return close_library(lib);
}

int main(int argc, char **argv) {
    int located, i;
    double before, after;
    if (argc != 3) {
        fputs("usage: load_cycles LIBRARY plain|located\n", stderr);
        return 2;
    }
    located = strcmp(argv[2], "located") == 0;
    for (i = 0; i < kWarmUp; ++i) {
        if (cycle(argv[1], located) != 0) return 1;
    }
    before = memory_kib();
    for (i = 0; i < kCycles; ++i) {
        if (cycle(argv[1], located) != 0) return 1;
    }
    after = memory_kib();
    printf("%s: %d load-check-unload cycles: %.0f KiB before, %.0f KiB after (%+.0f)\n", argv[1], kCycles,
           before, after, after - before);
    if (before < 0 || after < 0) {
        fputs("cannot read the process's memory\n", stderr);
        return 1;
    }
    return after - before <= kMarginKib ? 0 : 1;
}

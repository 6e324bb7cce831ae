/* A Windows host that links neither import library: it loads a DLL named on
 * its command line with LoadLibrary and finds every one of the sixteen names
 * with GetProcAddress, then allocates, releases and checks through them.
 * The plain DLL's argument lists are used: an extra file and line passed to
 * the located DLL's functions would be read as garbage, so the host tells
 * them apart by the second argument, "located". */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdio.h>
#include <string.h>

static const char *const kNames[] = {
    "xz_malloc",      "xz_calloc",          "xz_realloc",        "xz_free",
    "xz_strdup",      "set_zbx_malloc",     "set_zbx_calloc",    "set_zbx_realloc",
    "set_zbx_free",   "set_zbx_memcpy",     "set_zbx_strcpy",    "set_zbx_strlen",
    "SetZembrixWarnProc", "SetZembrixLogProc", "SetZembrixAnticipateFreeProc",
    "ZembrixCheckAndFree",
};

typedef void (*warn_setter)(void (*)(const char *));
typedef int (*check_fn)(void);
typedef void *(*plain_malloc)(size_t);
typedef void (*plain_free)(void *);
typedef void *(*located_malloc)(size_t, const char *, int);
typedef void (*located_free)(void *, const char *, int);

static int warnings;
static char last_warning[256];
static void on_warn(const char *text) {
    ++warnings;
    strncpy(last_warning, text, sizeof last_warning - 1);
}

int main(int argc, char **argv) {
    HMODULE dll;
    FARPROC found[sizeof kNames / sizeof kNames[0]];
    size_t i;
    int located, leaked;
    void *kept, *gone;
    if (argc != 3) {
        fputs("usage: load_by_name DLL plain|located\n", stderr);
        return 2;
    }
    located = strcmp(argv[2], "located") == 0;
    dll = LoadLibraryA(argv[1]);
    if (!dll) {
        fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    for (i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        found[i] = GetProcAddress(dll, kNames[i]);
        if (!found[i]) {
            fprintf(stderr, "%s: no export named %s\n", argv[1], kNames[i]);
            return 1;
        }
    }
    ((warn_setter)(void *)found[12])(on_warn);
    if (located) {
        kept = ((located_malloc)(void *)found[0])(24, "host.c", 10);
        gone = ((located_malloc)(void *)found[0])(8, "host.c", 11);
        ((located_free)(void *)found[3])(gone, "host.c", 12);
        ((located_free)(void *)found[3])(gone, "host.c", 13); /* refused */
    } else {
        kept = ((plain_malloc)(void *)found[0])(24);
        gone = ((plain_malloc)(void *)found[0])(8);
        ((plain_free)(void *)found[3])(gone);
        ((plain_free)(void *)found[3])(gone); /* refused */
    }
    if (!kept || !gone) {
        fputs("allocation failed\n", stderr);
        return 1;
    }
    if (warnings != 1 || strncmp(last_warning, "Wild pointer!\n", 14) != 0 ||
        (located && !strstr(last_warning, "At: host.c: Line 13\n"))) {
        fprintf(stderr, "expected one wild-pointer warning, got %d: %s\n", warnings, last_warning);
        return 1;
    }
    leaked = ((check_fn)(void *)found[15])();
    if (leaked != 1) {
        fprintf(stderr, "expected 1 leaked block, found %d\n", leaked);
        return 1;
    }
    return FreeLibrary(dll) ? 0 : 1;
}

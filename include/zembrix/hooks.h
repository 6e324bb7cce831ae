/*
 * zembrix/hooks.h - allocation functions to hand a C library that takes an
 * allocator: its every allocation goes to Zembrix, counts under the fault
 * sweep's countdown and, in the located library, is placed at the code in
 * the library that made it. Recipes per library, the place format, the
 * GoogleTest fixture and the costs: docs/hooks.md.
 *
 * Gives (C, C++):
 *   zembrix_hook_malloc, _calloc, _realloc, _free, _strdup  the C library's
 *       signatures (libxml2, cJSON, jansson, libuv, libcurl, ...)
 *   zembrix_hook_lua_alloc                 Lua's lua_Alloc
 *   zembrix_hook_zalloc, zembrix_hook_zfree  zlib's zalloc and zfree
 *   zembrix_hook_sqlite_methods            fills struct zembrix_sqlite_mem_methods
 *   zembrix_hook_expat_suite               fills struct zembrix_expat_suite
 *   zembrix_hook_pcre2_malloc, _pcre2_free  PCRE2's general context's pair
 *   zembrix_hook_freetype_memory           fills struct zembrix_freetype_memory
 *   zembrix_hook_openssl_malloc, _realloc, _free  OpenSSL 3's
 *       CRYPTO_malloc_fn, CRYPTO_realloc_fn, CRYPTO_free_fn
 *   zembrix_hook_skip(name)                looks through a wrapper's calls
 *   zembrix_hook_place(return_address)     the place text of an address
 *   zembrix_hook_stack_depth(n)            how many frames a block's place holds
 *   zembrix_hook_sweep_only(on)            only blocks made during a fault sweep
 *       go through Zembrix; the rest come from the C library
 *   ZEMBRIX_HOOKS_IMPLEMENTATION   define in exactly one source file, before
 *       including: the hooks' code and state live there. That file may
 *       define first ZEMBRIX_HOOKS_MAX_PLACES (2^20), ZEMBRIX_HOOKS_RECHECK
 *       (64; 1 for every call), ZEMBRIX_HOOKS_MAX_OUTSIDE (2^22),
 *       ZEMBRIX_HOOKS_MAX_FILES (4096) and ZEMBRIX_HOOKS_NO_COUNTDOWN (ask
 *       no countdown, see no sweep).
 *       Fixed: ZEMBRIX_HOOKS_MAX_FRAMES (24), _MAX_SKIPPED (32).
 * No library's header is included: the three tables are declared here with
 * the same layout as SQLite's sqlite3_mem_methods, expat's suite and
 * FreeType's FT_MemoryRec_ (whose tag alone is declared, for the functions'
 * first parameter), and OpenSSL's three functions with its own argument
 * lists.
 *
 * Guarantees:
 *   - Threads: every function, on any thread. Places are read without a
 *     lock and added under a spin lock of the hooks' own.
 *   - Fork (Linux): a handler, installed at first use by the file that
 *     holds the implementation and gone when it is unloaded, holds that
 *     lock and sweep-only mode's across every fork and lets the hooks' own
 *     dl_iterate_phdr calls out first: a child's hooked calls neither hang
 *     nor find a half-grown table.
 *   - Failures: each allocating hook asks the sweep's countdown first
 *     (zembrix/faults.h); a refused call gives back null with errno set to
 *     ENOMEM, a refused realloc leaves the block as it was; so does a
 *     request the library cannot serve. ELF: a weak reference, so a program with
 *     no sweep refuses nothing. Windows: a plain reference, so the program
 *     holds the sweep or defines ZEMBRIX_HOOKS_NO_COUNTDOWN.
 *   - Sweep-only mode: the C library's blocks are kept by address (21 to
 *     43 bytes each), so that a release finds its owner without reading
 *     the block; an address not kept is Zembrix's to judge or refuse. At most
 *     ZEMBRIX_HOOKS_MAX_OUTSIDE of them: later ones go through Zembrix,
 *     said once on standard error. docs/hooks.md, "Sweep-only mode".
 *   - Memory: the table of places and their texts come from the C library,
 *     never from Zembrix, and are kept for the life of the process (the
 *     library keeps a place by pointer; blocks may outlive the module).
 *   - OpenSSL's places (located library): the file and line OpenSSL hands
 *     over, its own source, taking no stack; the caller's place (or stack)
 *     where it hands none (a null file). Each file text is copied once, into
 *     a table of its own kept for the life of the process, and found again
 *     by its pointer and its text: a block outlives the module whose
 *     literal named it (a provider, an engine) and reads the copy.
 *   - Places (located library): the hook's caller, with line 0, as
 *     "MODULE: SYMBOL+0xOFF [PATH+0xADDR]", "MODULE+0xOFF [PATH+0xADDR]"
 *     (no symbol) or "?+0xADDR [?+0xADDR]" (no module); ADDR is the one
 *     `addr2line -f -e PATH` takes. After a module is unloaded (Linux) a
 *     place is made again, the old text still valid; Windows keeps a place
 *     as first made. The plain library: the hooks call its functions and
 *     look nothing up; zembrix_hook_place and zembrix_hook_skip still work.
 *
 * Limits:
 *   - Not async-signal-safe, like malloc: never from a signal handler.
 *   - Symbols are what dladdr (dynamic symbols only) or the export
 *     directory sees: a static or hidden function has the MODULE+0xOFF form
 *     and cannot be skipped. A tail call to a hook places the block at the
 *     caller of the function that made it.
 *   - A thread may name an unloaded module until its next reading of the
 *     unload count: on a new address and every ZEMBRIX_HOOKS_RECHECK-th
 *     place (zembrix_hook_place: every call).
 *   - At most ZEMBRIX_HOOKS_MAX_FILES (4096) OpenSSL file texts; a later
 *     one is kept by OpenSSL's pointer, as the library keeps a file.
 *   - At most ZEMBRIX_HOOKS_MAX_PLACES calling addresses, under sixteen
 *     pointers' size each and the text; a later one gets the place
 *     "(zembrix hooks: place table full)".
 *   - A call through a skipped wrapper walks the stack, up to
 *     ZEMBRIX_HOOKS_MAX_FRAMES frames, on every call (depth 0 or 1).
 *   - Stacks (located library, depth 2 and more): every call walks the
 *     stack (libunwind opened at run time, else glibc's backtrace, which
 *     also takes over for good once a module is seen unloaded: libunwind
 *     would step by the unloaded module's frame rules); at most
 *     ZEMBRIX_HOOKS_MAX_STACKS (2^16) stacks, a later one placed at its
 *     first frame, said once on standard error.
 *   - The implementation needs GCC or Clang, on Linux (glibc; before 2.34
 *     link ${CMAKE_DL_LIBS}) or Windows.
 */
#ifndef ZEMBRIX_HOOKS_H
#define ZEMBRIX_HOOKS_H

#include <zembrix.h>

#include <stddef.h>

#ifndef ZEMBRIX_HOOKS_MAX_PLACES
#  define ZEMBRIX_HOOKS_MAX_PLACES (1L << 20)
#endif
#ifndef ZEMBRIX_HOOKS_RECHECK
#  define ZEMBRIX_HOOKS_RECHECK 64
#endif
#ifndef ZEMBRIX_HOOKS_MAX_STACKS
#  define ZEMBRIX_HOOKS_MAX_STACKS (1L << 16)
#endif
#ifndef ZEMBRIX_HOOKS_MAX_FILES
#  define ZEMBRIX_HOOKS_MAX_FILES 4096
#endif
#ifndef ZEMBRIX_HOOKS_MAX_OUTSIDE
#  define ZEMBRIX_HOOKS_MAX_OUTSIDE (1L << 22)
#endif
#define ZEMBRIX_HOOKS_MAX_FRAMES 24
#define ZEMBRIX_HOOKS_MAX_SKIPPED 32
#define ZEMBRIX_HOOKS_MAX_DEPTH 64

#ifdef __cplusplus
extern "C" {
#endif

/* The C library's signatures. */
void *zembrix_hook_malloc(size_t size);
void *zembrix_hook_calloc(size_t count, size_t size);
void *zembrix_hook_realloc(void *block, size_t size);
void zembrix_hook_free(void *block);
char *zembrix_hook_strdup(const char *text);

/* Lua's lua_Alloc: new_size 0 releases and gives back null; otherwise a
 * realloc (of null: an allocation), which may be refused, shrinking too. */
void *zembrix_hook_lua_alloc(void *user, void *block, size_t old_size, size_t new_size);

/* zlib's alloc_func and free_func (z_stream's zalloc and zfree). */
void *zembrix_hook_zalloc(void *opaque, unsigned items, unsigned size);
void zembrix_hook_zfree(void *opaque, void *block);

/* SQLite's sqlite3_mem_methods, field for field. Fill one and hand it to
 * sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) before sqlite3_initialize.
 * SQLite asks a block's size: ZembrixSite keeps it in the block's header
 * already; with ZembrixBare the adapter keeps it in front of the block,
 * ZEMBRIX_MALLOC_ALIGN bytes more per SQLite block. */
struct zembrix_sqlite_mem_methods {
    void *(*xMalloc)(int size);
    void (*xFree)(void *block);
    void *(*xRealloc)(void *block, int size);
    int (*xSize)(void *block);
    int (*xRoundup)(int size);
    int (*xInit)(void *data);
    void (*xShutdown)(void *data);
    void *pAppData;
};
void zembrix_hook_sqlite_methods(struct zembrix_sqlite_mem_methods *methods);

/* expat's XML_Memory_Handling_Suite, for XML_ParserCreate_MM. */
struct zembrix_expat_suite {
    void *(*malloc_fcn)(size_t size);
    void *(*realloc_fcn)(void *block, size_t size);
    void (*free_fcn)(void *block);
};
void zembrix_hook_expat_suite(struct zembrix_expat_suite *suite);

/* PCRE2's private_malloc and private_free, as pcre2_general_context_create
 * takes them; the memory data (`user`) is not read. */
void *zembrix_hook_pcre2_malloc(size_t size, void *user);
void zembrix_hook_pcre2_free(void *block, void *user);

/* FreeType's FT_MemoryRec_, field for field (FT_Memory points at one): its
 * functions take FreeType's own struct, so each field may be copied into
 * an FT_MemoryRec_ as it is. The record must outlive the FT_Library made
 * from it (FT_New_Library, then FT_Add_Default_Modules; FT_Done_Library).
 * A negative size is refused without asking the countdown; realloc's
 * cur_size is not read. */
struct FT_MemoryRec_;
struct zembrix_freetype_memory {
    void *user;
    void *(*alloc)(struct FT_MemoryRec_ *memory, long size);
    void (*free)(struct FT_MemoryRec_ *memory, void *block);
    void *(*realloc)(struct FT_MemoryRec_ *memory, long cur_size, long new_size, void *block);
};
void zembrix_hook_freetype_memory(struct zembrix_freetype_memory *memory);
/* OpenSSL 3's CRYPTO_malloc_fn, CRYPTO_realloc_fn and CRYPTO_free_fn, for
 * CRYPTO_set_mem_functions before OpenSSL's first allocation. The located
 * library places a block at `file` and `line` when `file` is not null;
 * the plain library ignores both. realloc of size 0 releases the block
 * and gives back null (of null: nothing to release), as OpenSSL's own. */
void *zembrix_hook_openssl_malloc(size_t size, const char *file, int line);
void *zembrix_hook_openssl_realloc(void *block, size_t size, const char *file, int line);
void zembrix_hook_openssl_free(void *block, const char *file, int line);

/* Looks through calls made from the function named `symbol` (copied).
 * Gives back 0, or -1 when ZEMBRIX_HOOKS_MAX_SKIPPED names are held
 * already or the C library has no memory for the copy. */
int zembrix_hook_skip(const char *symbol);

/* The place text of a return address, as the hooks hand it to the library
 * (valid for the life of the process); null for a null address. */
const char *zembrix_hook_place(const void *return_address);

/* How many frames of its call stack a block allocated through the hooks
 * carries from now on (located library): `depth` from 0 to
 * ZEMBRIX_HOOKS_MAX_DEPTH (larger values are taken as it), 0 and 1 meaning
 * one frame, the hook's caller alone; a negative `depth` changes nothing.
 * Gives back the depth before: at first the one ZEMBRIX_STACK_DEPTH names
 * (read once), else 16. Any thread, any time. */
int zembrix_hook_stack_depth(int depth);

/* With `on` non-zero, from now on a block allocated through the hooks while
 * no fault sweep runs (zembrix/faults.h's zembrix_fail_sweep, from its first
 * check to its end, on any thread) comes from the C library and goes back
 * to it, and only blocks allocated while one runs go through Zembrix; with
 * 0, every block goes through Zembrix again (the C library's still held go
 * back to it). A negative `on` changes nothing. Gives back the setting
 * before, 0 or 1: at first 1 when ZEMBRIX_SWEEP_ONLY (read once) is a
 * non-zero number, else 0. Any thread, any time. */
int zembrix_hook_sweep_only(int on);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZEMBRIX_HOOKS_H */

/* ------------------------------------------------------ implementation
 * Outside the include guard: a file may include the header before it
 * defines ZEMBRIX_HOOKS_IMPLEMENTATION and includes it again. */
#if defined(ZEMBRIX_HOOKS_IMPLEMENTATION) && !defined(ZEMBRIX_HOOKS_IMPLEMENTED)
#define ZEMBRIX_HOOKS_IMPLEMENTED

#if !defined(__GNUC__) && !defined(__clang__)
#  error "zembrix/hooks.h's implementation needs GCC or Clang (return addresses and atomics)"
#endif

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#elif defined(__linux__) || defined(__GLIBC__)
#  include <dlfcn.h>
#  include <execinfo.h>
#  include <pthread.h>
#  include <sched.h>
#else
#  error "zembrix/hooks.h's implementation supports Linux (glibc) and Windows"
#endif

#include <zembrix/detail/fork_lock.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each hook reads its own return address: it must stay a function of its own. */
#define ZEMBRIX_HOOKS_CALLER_() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))
#define ZEMBRIX_HOOKS_ENTRY_ __attribute__((noinline))

/* ---- the countdown */
#if defined(ZEMBRIX_HOOKS_NO_COUNTDOWN)
#  define ZEMBRIX_HOOKS_REFUSED_AT_(place, line) ((void)(place), (void)(line), 0)
#elif defined(_WIN32) || defined(ZEMBRIX_FAULTS_IMPLEMENTED)
/* Windows, or the sweep's own file: a plain reference. */
int zembrix_fail_due(const char *file, int32_t line);
#  define ZEMBRIX_HOOKS_REFUSED_AT_(place, line) (zembrix_fail_due((place), (line)) != 0)
#else
int zembrix_fail_due(const char *file, int32_t line) __attribute__((weak, visibility("default")));
#  define ZEMBRIX_HOOKS_REFUSED_AT_(place, line) (zembrix_fail_due && zembrix_fail_due((place), (line)) != 0)
#endif
#define ZEMBRIX_HOOKS_REFUSED_(place) ZEMBRIX_HOOKS_REFUSED_AT_(place, 0)
/* Whether a sweep is under way, for sweep-only mode: the same reference as
 * the countdown's, so that a program without zembrix/faults.h links
 * nothing of it and sees no sweep. */
#if defined(ZEMBRIX_HOOKS_NO_COUNTDOWN)
#  define ZEMBRIX_HOOKS_SWEEPING_() 0
#elif defined(_WIN32) || defined(ZEMBRIX_FAULTS_IMPLEMENTED)
int zembrix_fail_sweeping_(void);
#  define ZEMBRIX_HOOKS_SWEEPING_() (zembrix_fail_sweeping_() != 0)
#else
int zembrix_fail_sweeping_(void) __attribute__((weak, visibility("default")));
#  define ZEMBRIX_HOOKS_SWEEPING_() (zembrix_fail_sweeping_ && zembrix_fail_sweeping_() != 0)
#endif

/* ---- the platform: a readable place for an address */
#if defined(_WIN32)
/* The module holding `at`, its base and path in UTF-8, or 0. */
static int zembrix_hooks_module_(uintptr_t at, uintptr_t *base, char *path, size_t capacity) {
    HMODULE module;
    wchar_t wide[1024];
    DWORD length;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCWSTR)at, &module))
        return 0;
    length = GetModuleFileNameW(module, wide, sizeof wide / sizeof wide[0]);
    if (length == 0 || length >= sizeof wide / sizeof wide[0]) return 0;
    if (WideCharToMultiByte(CP_UTF8, 0, wide, (int)length + 1, path, (int)capacity, NULL, NULL) == 0) return 0;
    *base = (uintptr_t)module;
    return 1;
}

/* The nearest exported function at or below `at` from the export directory
 * as the loader mapped it; forwarders (names of other modules' functions)
 * are not code here and are passed over. */
static const char *zembrix_hooks_export_(uintptr_t base, uintptr_t at, uintptr_t *start, uintptr_t *linked) {
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + (uintptr_t)dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *directory = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *exports;
    const DWORD *functions, *names;
    const WORD *ordinals;
    const uintptr_t rva = at - base;
    const char *best = NULL;
    DWORD best_rva = 0, i;
    *linked = (uintptr_t)nt->OptionalHeader.ImageBase + rva;
    if (directory->VirtualAddress == 0 || directory->Size == 0) return NULL;
    exports = (const IMAGE_EXPORT_DIRECTORY *)(base + directory->VirtualAddress);
    functions = (const DWORD *)(base + exports->AddressOfFunctions);
    names = (const DWORD *)(base + exports->AddressOfNames);
    ordinals = (const WORD *)(base + exports->AddressOfNameOrdinals);
    for (i = 0; i < exports->NumberOfNames; ++i) {
        DWORD function;
        if (ordinals[i] >= exports->NumberOfFunctions) continue;
        function = functions[ordinals[i]];
        if (function >= directory->VirtualAddress && function < directory->VirtualAddress + directory->Size) continue;
        if (function <= rva && function >= best_rva && (best == NULL || function > best_rva)) {
            best = (const char *)(base + names[i]);
            best_rva = function;
        }
    }
    if (best) *start = base + best_rva;
    return best;
}

static int zembrix_hooks_describe_(uintptr_t at, char *path, size_t capacity, uintptr_t *base, const char **symbol,
                                   uintptr_t *start, uintptr_t *linked) {
    if (!zembrix_hooks_module_(at, base, path, capacity)) return 0;
    *symbol = zembrix_hooks_export_(*base, at, start, linked);
    return 1;
}

static int zembrix_hooks_frames_(void **frames, int capacity) {
    return (int)RtlCaptureStackBackTrace(0, (DWORD)capacity, frames, NULL);
}

/* The stacks' walk: x64 code is unwound from each function's tables. Past
 * the thread's start come entries that are no frames (Wine): up to the
 * first null. */
__attribute__((noinline)) static int zembrix_hooks_capture_(void **frames, int capacity) {
    int count = zembrix_hooks_frames_(frames, capacity), i;
    for (i = 0; i < count; ++i)
        if (!frames[i]) return i;
    return count;
}

/* Unloaded modules are not watched for on Windows: a place is kept as first
 * made. */
static uintptr_t zembrix_hooks_unloads_(void) { return 0; }
static uintptr_t zembrix_hooks_unloads_lately_(void) { return 0; }
/* Room for a module's path in UTF-8: up to three bytes for each of the
 * 1024 UTF-16 units taken. */
#  define ZEMBRIX_HOOKS_PATH_ (3 * 1024)
#else
/* dladdr's Dl_info, glibc's link_map (its public head) and dl_phdr_info
 * (up to the unload count), under names of this header's own: <dlfcn.h>
 * and <link.h> declare them only with _GNU_SOURCE, which the including file
 * may not define. */
struct zembrix_hooks_dl_info_ {
    const char *dli_fname;
    void *dli_fbase;
    const char *dli_sname;
    void *dli_saddr;
};
struct zembrix_hooks_link_map_ {
    uintptr_t l_addr; /* the load bias: run-time address less linked address */
    const char *l_name;
};
struct zembrix_hooks_phdr_info_ {
    uintptr_t dlpi_addr;
    const char *dlpi_name;
    const void *dlpi_phdr;
    unsigned short dlpi_phnum;
    unsigned long long dlpi_adds;
    unsigned long long dlpi_subs;
};
extern int zembrix_hooks_dladdr1_(const void *address, struct zembrix_hooks_dl_info_ *info, void **extra,
                                  int flags) __asm__("dladdr1");
extern int zembrix_hooks_dl_iterate_phdr_(int (*callback)(struct zembrix_hooks_phdr_info_ *info, size_t size,
                                                          void *data),
                                          void *data) __asm__("dl_iterate_phdr");
/* Room for a module's path: the longest the loader opens. */
#  define ZEMBRIX_HOOKS_PATH_ 4096
/* readlink, which a strict C99 or C11 build's <unistd.h> does not declare. */
extern long zembrix_hooks_readlink_(const char *path, char *text, size_t capacity) __asm__("readlink");

static int zembrix_hooks_count_unloads_(struct zembrix_hooks_phdr_info_ *info, size_t size, void *data) {
    /* Every module reports the same count: the first one does. */
    if (size >= offsetof(struct zembrix_hooks_phdr_info_, dlpi_subs) + sizeof info->dlpi_subs)
        *(uintptr_t *)data = (uintptr_t)info->dlpi_subs;
    return 1;
}

/* How many modules the loader has unloaded so far: a place made before the
 * last unload may name a module that is gone, and another mapped since at
 * the same address. One module's visit under the loader's list lock, which
 * is the whole process's: threads that read it on every hooked call queue
 * on it. So each thread keeps the count it read last, and reads it again
 * on every ZEMBRIX_HOOKS_RECHECK-th place it finds, on a place it does not
 * find, and on one made under another count. */
static __thread struct {
    uintptr_t unloads;
    unsigned left; /* found places it may still answer before reading again */
} zembrix_hooks_thread_;

static void zembrix_hooks_watch_forks_(void);

/* glibc's fork (2.36 and earlier at least) resets the loader's main lock in
 * the child but not the one dl_iterate_phdr holds: a child forked while a
 * thread is inside it waits for that thread forever at its own first call.
 * So the hooks' own calls pass a gate the fork handler closes, and it waits
 * for the calls inside to leave before the fork copies the process. */
static struct {
    int inside; /* threads in the hooks' dl_iterate_phdr */
    int closed; /* a fork is being prepared */
} zembrix_hooks_loader_gate_;

static void zembrix_hooks_enter_loader_(void) {
    zembrix_hooks_watch_forks_();
    for (;;) {
        /* Sequentially consistent, both sides: either the fork handler sees
         * this thread inside, or this thread sees the gate closed. */
        (void)zembrix_sync_add_int_seq_cst(&zembrix_hooks_loader_gate_.inside, 1);
        if (!zembrix_sync_load_int_seq_cst(&zembrix_hooks_loader_gate_.closed)) break;
        (void)zembrix_sync_add_int_seq_cst(&zembrix_hooks_loader_gate_.inside, -1);
        while (zembrix_sync_load_int(&zembrix_hooks_loader_gate_.closed)) zembrix_sync_yield();
    }
}
static void zembrix_hooks_leave_loader_(void) {
    (void)zembrix_sync_add_int_release(&zembrix_hooks_loader_gate_.inside, -1);
}

static void zembrix_hooks_unloaded_(uintptr_t unloads);
static uintptr_t zembrix_hooks_unloads_(void) {
    uintptr_t unloads = 0;
    zembrix_hooks_enter_loader_();
    (void)zembrix_hooks_dl_iterate_phdr_(zembrix_hooks_count_unloads_, &unloads);
    zembrix_hooks_leave_loader_();
    zembrix_hooks_unloaded_(unloads);
    zembrix_hooks_thread_.unloads = unloads;
    zembrix_hooks_thread_.left = ZEMBRIX_HOOKS_RECHECK > 1 ? (unsigned)ZEMBRIX_HOOKS_RECHECK - 1 : 0;
    return unloads;
}
static uintptr_t zembrix_hooks_unloads_lately_(void) {
    if (zembrix_hooks_thread_.left == 0) return zembrix_hooks_unloads_();
    --zembrix_hooks_thread_.left;
    return zembrix_hooks_thread_.unloads;
}

/* The file mapped at `base`, from the kernel's list of mappings: a module
 * the loader found by a relative path knows only that path, which the
 * program's working directory, then or since, no longer resolves. The
 * kernel writes a newline in the path as \012, and " (deleted)" after the
 * path of a file removed since it was mapped: the path is given as loaded. */
static int zembrix_hooks_mapped_path_(uintptr_t base, char *path, size_t capacity) {
    static const char deleted[] = " (deleted)";
    char line[ZEMBRIX_HOOKS_PATH_ + 128];
    int found = 0, line_start = 1;
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps) return 0;
    while (!found && fgets(line, sizeof line, maps)) {
        const size_t length = strlen(line);
        const int starts = line_start;
        char *end;
        line_start = length > 0 && line[length - 1] == '\n';
        if (starts && (uintptr_t)strtoull(line, &end, 16) == base && *end == '-') {
            const char *name = strchr(line, '/');
            size_t used = 0;
            if (!name || !line_start) break;
            for (; *name != '\n' && used + 1 < capacity; ++name, ++used) {
                path[used] = *name;
                if (strncmp(name, "\\012", 4) == 0) {
                    path[used] = '\n';
                    name += 3;
                }
            }
            if (*name != '\n') break;
            path[used] = '\0';
            if (used > sizeof deleted - 1 && strcmp(path + used - (sizeof deleted - 1), deleted) == 0)
                path[used - (sizeof deleted - 1)] = '\0';
            found = 1;
        }
    }
    fclose(maps);
    return found;
}

static int zembrix_hooks_describe_(uintptr_t at, char *path, size_t capacity, uintptr_t *base, const char **symbol,
                                   uintptr_t *start, uintptr_t *linked) {
    struct zembrix_hooks_dl_info_ info;
    struct zembrix_hooks_link_map_ *map = NULL;
    if (!zembrix_hooks_dladdr1_((const void *)at, &info, (void **)&map, 2 /* RTLD_DL_LINKMAP */) || !info.dli_fbase ||
        !map || !map->l_name)
        return 0;
    if (map->l_name[0] == '/') {
        snprintf(path, capacity, "%s", map->l_name);
    } else if (map->l_name[0] == '\0') {
        /* The program itself, which dladdr names by argv[0]: the kernel
         * knows its path. */
        const long length = zembrix_hooks_readlink_("/proc/self/exe", path, capacity - 1);
        if (length <= 0)
            snprintf(path, capacity, "%s", info.dli_fname && info.dli_fname[0] ? info.dli_fname : "?");
        else
            path[length] = '\0';
    } else if (!zembrix_hooks_mapped_path_((uintptr_t)info.dli_fbase, path, capacity)) {
        snprintf(path, capacity, "%s", map->l_name);
    }
    *base = (uintptr_t)info.dli_fbase;
    *symbol = info.dli_sname && info.dli_saddr ? info.dli_sname : NULL;
    *start = (uintptr_t)info.dli_saddr;
    /* The bias, not the first mapping: they differ for a module linked at
     * an address other than 0. A fixed-address program's bias is 0. */
    *linked = at - map->l_addr;
    return 1;
}

/* The stacks' unwinder: libunwind's unw_backtrace, about a twentieth of
 * backtrace's cost per frame (docs/performance.md), opened once and never
 * linked, so that a host that takes no stacks loads nothing and keeps its
 * own C++ exception symbols; glibc's backtrace where it is missing (or
 * ZEMBRIX_HOOKS_NO_LIBUNWIND is defined).
 * unw_backtrace keeps each return address's frame rule per thread, and a
 * module mapped where an unloaded one was may return to the same address
 * from a frame of another size: stepped by the old rule, the walk gives a
 * wrong caller. libunwind 1.6's unw_flush_cache and caching policies do
 * not reach that cache (tried), so once a reading of the loader's count
 * sees a module unloaded since libunwind was opened, the walks take
 * backtrace, which finds each module's tables again. */
static int (*zembrix_hooks_unw_backtrace_)(void **frames, int capacity);
static volatile uintptr_t zembrix_hooks_unw_since_; /* the unload count when libunwind was opened */
static volatile int zembrix_hooks_unw_stale_;       /* 1: a module was unloaded since */
static int zembrix_hooks_unwinder_;                 /* 0: not opened, 1: being opened, 2: opened or missing */
static __thread int zembrix_hooks_opening_;

/* After a reading of the loader's count: libunwind left for good if a
 * module was unloaded since it was opened. */
static void zembrix_hooks_unloaded_(uintptr_t unloads) {
    if (zembrix_sync_load_int(&zembrix_hooks_unw_stale_) || zembrix_sync_load_int(&zembrix_hooks_unwinder_) != 2 ||
        !zembrix_hooks_unw_backtrace_ || zembrix_sync_load_uintptr(&zembrix_hooks_unw_since_) == unloads)
        return;
    zembrix_sync_store_int(&zembrix_hooks_unw_stale_, 1);
}
#  ifndef ZEMBRIX_HOOKS_NO_LIBUNWIND
static void zembrix_hooks_open_libunwind_(void) {
    void *const library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    void *const walk = library ? dlsym(library, "unw_backtrace") : NULL;
    uintptr_t unloads = 0;
    if (!walk) return;
    /* The count before the first walk: an unload after it is seen. */
    zembrix_hooks_enter_loader_();
    (void)zembrix_hooks_dl_iterate_phdr_(zembrix_hooks_count_unloads_, &unloads);
    zembrix_hooks_leave_loader_();
    zembrix_sync_store_uintptr(&zembrix_hooks_unw_since_, unloads);
    memcpy(&zembrix_hooks_unw_backtrace_, &walk, sizeof walk);
}
#  endif
static void zembrix_hooks_open_unwinder_(void) {
    for (;;) {
        int seen = zembrix_sync_load_int(&zembrix_hooks_unwinder_);
        if (seen == 2) return;
        /* A host whose C library allocation is hooked may come back here
         * from dlopen itself: that call takes backtrace. */
        if (seen == 1 && zembrix_hooks_opening_) return;
        /* The fork handler first: a child forked while another thread
         * opens must not wait for that thread (zembrix_hooks_child_). */
        if (seen == 0) zembrix_hooks_watch_forks_();
        if (seen == 0 && zembrix_sync_compare_exchange_int(&zembrix_hooks_unwinder_, &seen, 1)) {
            void *warm[2];
#  ifndef ZEMBRIX_HOOKS_NO_LIBUNWIND
            zembrix_hooks_opening_ = 1;
            zembrix_hooks_open_libunwind_();
            zembrix_hooks_opening_ = 0;
#  endif
            /* backtrace's first call loads libgcc_s: here, not later. */
            (void)backtrace(warm, 2);
            zembrix_sync_store_int(&zembrix_hooks_unwinder_, 2);
            return;
        }
        zembrix_sync_yield();
    }
}

/* Return addresses, innermost first, from inside this function's caller.
 * Both unwinders may look a new address up through dl_iterate_phdr: the
 * walk passes the loader's gate as the hooks' own calls do. */
__attribute__((noinline)) static int zembrix_hooks_capture_(void **frames, int capacity) {
    int count;
    zembrix_hooks_open_unwinder_();
    zembrix_hooks_enter_loader_();
    count = zembrix_sync_load_int(&zembrix_hooks_unwinder_) == 2 && zembrix_hooks_unw_backtrace_ &&
                    !zembrix_sync_load_int(&zembrix_hooks_unw_stale_)
                ? zembrix_hooks_unw_backtrace_(frames, capacity)
                : backtrace(frames, capacity);
    zembrix_hooks_leave_loader_();
    return count;
}
#endif

/* ---- the table of places */
struct zembrix_hooks_entry_ {
    uintptr_t key; /* the return address; 0: free. Published last. */
    const char *text;
    int skipped;       /* the symbol is one of the skipped names */
    uintptr_t unloads; /* the loader's unload count when the text was made or last confirmed */
};
struct zembrix_hooks_table_ {
    size_t mask;
    struct zembrix_hooks_table_ *older; /* kept for readers still in it, and reachable */
    struct zembrix_hooks_entry_ slots[1];
};

static struct {
    struct zembrix_hooks_table_ *table;
    long used;
    zembrix_fork_lock lock; /* held while adding, and across every fork */
    int full;
    const char *full_text; /* the fixed place, made once */
    const char *skipped[ZEMBRIX_HOOKS_MAX_SKIPPED];
    int skipped_count;
} zembrix_hooks_;

static void zembrix_hooks_spin_(void) { zembrix_fork_lock_take(&zembrix_hooks_.lock); }
static void zembrix_hooks_unlock_(void) { zembrix_fork_lock_give(&zembrix_hooks_.lock); }

#if defined(_WIN32)
static void zembrix_hooks_watch_forks_(void) {}
#else
/* The lock held across every fork, so that a child forked while another
 * thread adds a place finds the lock free and the table whole; and the
 * loader's gate closed, so that no thread of the hooks' is inside
 * dl_iterate_phdr as the process is copied. The child has one thread, the
 * one that forked, and it holds both. */
static void zembrix_hooks_kept_hold_(int hold);
static void zembrix_hooks_before_fork_(void) {
    zembrix_hooks_spin_();
    zembrix_hooks_kept_hold_(1);
    zembrix_sync_store_int_seq_cst(&zembrix_hooks_loader_gate_.closed, 1);
    while (zembrix_sync_load_int_seq_cst(&zembrix_hooks_loader_gate_.inside) != 0) zembrix_sync_yield();
}
static void zembrix_hooks_after_fork_(void) {
    zembrix_sync_store_int(&zembrix_hooks_loader_gate_.closed, 0);
    zembrix_hooks_kept_hold_(0);
    zembrix_hooks_unlock_();
}
/* The child has no thread opening libunwind: what was found by the fork
 * stays (nothing: backtrace), and the child's walks wait for no one. */
static void zembrix_hooks_child_(void) {
    int opening = 1;
    (void)zembrix_sync_compare_exchange_int(&zembrix_hooks_unwinder_, &opening, 2);
    zembrix_sync_store_int(&zembrix_hooks_.lock.handlers, 2);
    zembrix_hooks_after_fork_();
}

/* Installed at first use, by whichever file holds this implementation:
 * glibc's pthread_atfork (from libc_nonshared.a) ties the handlers to the
 * calling module, and drops them when that module is unloaded, so they
 * never outlive the code they point at. Never under the hooks' lock: glibc
 * holds its handler lock while it runs the handlers, one of which takes
 * the hooks' lock. Installed once, as zembrix/detail/fork_lock.h installs
 * a lock's: a child forked while another thread installs finishes it. */
static void zembrix_hooks_watch_forks_(void) {
    if (zembrix_sync_load_int(&zembrix_hooks_.lock.handlers) == 2) return;
    zembrix_fork_lock_watch_(&zembrix_hooks_.lock, zembrix_hooks_before_fork_, zembrix_hooks_after_fork_,
                             zembrix_hooks_child_);
}
#endif

static void zembrix_hooks_lock_(void) {
    zembrix_hooks_watch_forks_();
    zembrix_hooks_spin_();
}

static size_t zembrix_hooks_hash_(uintptr_t key) {
    uint64_t h = (uint64_t)key * 0x9e3779b97f4a7c15ull;
    return (size_t)(h ^ (h >> 29));
}

static struct zembrix_hooks_entry_ *zembrix_hooks_find_(struct zembrix_hooks_table_ *table, uintptr_t key) {
    size_t at;
    if (!table) return NULL;
    for (at = zembrix_hooks_hash_(key) & table->mask;; at = (at + 1) & table->mask) {
        const uintptr_t found = zembrix_sync_load_uintptr(&table->slots[at].key);
        if (found == key) return &table->slots[at];
        if (found == 0) return NULL;
    }
}

static int zembrix_hooks_is_skipped_(const char *symbol) {
    int i;
    const int count = zembrix_sync_load_int(&zembrix_hooks_.skipped_count);
    if (!symbol) return 0;
    for (i = 0; i < count; ++i)
        if (strcmp(zembrix_hooks_.skipped[i], symbol) == 0) return 1;
    return 0;
}

/* A text from the C library, behind one pointer's room: a text it replaces
 * is linked there, as blocks still name it. */
static char *zembrix_hooks_format_(const char *form, ...) {
    va_list args, again;
    char *block;
    int length;
    va_start(args, form);
    va_copy(again, args);
    length = vsnprintf(NULL, 0, form, args);
    block = length < 0 ? NULL : (char *)(malloc)(sizeof(const char *) + (size_t)length + 1);
    if (block) {
        const char *none = NULL;
        memcpy(block, &none, sizeof none);
        vsnprintf(block + sizeof none, (size_t)length + 1, form, again);
        block += sizeof none;
    }
    va_end(again);
    va_end(args);
    return block;
}
static void zembrix_hooks_release_text_(char *text) {
    if (text) (free)(text - sizeof(const char *));
}

/* A new text for `key`. */
static char *zembrix_hooks_text_(uintptr_t key, int *skipped) {
    char path[ZEMBRIX_HOOKS_PATH_];
    const char *symbol = NULL, *module;
    uintptr_t base = 0, start = 0, linked = 0;
    const uintptr_t at = key - 1;
    *skipped = 0;
    if (!zembrix_hooks_describe_(at, path, sizeof path, &base, &symbol, &start, &linked))
        return zembrix_hooks_format_("?+0x%jx [?+0x%jx]", (uintmax_t)at, (uintmax_t)at);
    module = path + strlen(path);
    while (module > path && module[-1] != '/' && module[-1] != '\\') --module;
    if (symbol) {
        *skipped = zembrix_hooks_is_skipped_(symbol);
        return zembrix_hooks_format_("%s: %s+0x%jx [%s+0x%jx]", module, symbol, (uintmax_t)(at - start), path,
                                     (uintmax_t)linked);
    }
    return zembrix_hooks_format_("%s+0x%jx [%s+0x%jx]", module, (uintmax_t)(at - base), path, (uintmax_t)linked);
}

/* Adds `key` (lock held); gives back its entry, or null when the table is
 * full or the C library has no memory. */
static struct zembrix_hooks_entry_ *zembrix_hooks_add_(uintptr_t key, const char *text, int skipped,
                                                       uintptr_t unloads) {
    struct zembrix_hooks_table_ *table = zembrix_hooks_.table;
    struct zembrix_hooks_entry_ *slot;
    size_t at;
    if (zembrix_hooks_.used >= ZEMBRIX_HOOKS_MAX_PLACES) return NULL;
    if (!table || (size_t)(zembrix_hooks_.used + 1) * 4 > (table->mask + 1) * 3) {
        /* Double, copy, publish; the old array stays, as readers may be in it. */
        const size_t slots = table ? (table->mask + 1) * 2 : 256;
        struct zembrix_hooks_table_ *grown =
            (struct zembrix_hooks_table_ *)(calloc)(1, sizeof *grown + (slots - 1) * sizeof grown->slots[0]);
        size_t i;
        if (!grown) return NULL;
        grown->mask = slots - 1;
        grown->older = table;
        for (i = 0; table && i <= table->mask; ++i) {
            if (table->slots[i].key == 0) continue;
            for (at = zembrix_hooks_hash_(table->slots[i].key) & grown->mask; grown->slots[at].key != 0;
                 at = (at + 1) & grown->mask) {
            }
            grown->slots[at] = table->slots[i];
        }
        zembrix_sync_store_ptr((void *volatile *)&zembrix_hooks_.table, grown);
        table = grown;
    }
    for (at = zembrix_hooks_hash_(key) & table->mask; table->slots[at].key != 0; at = (at + 1) & table->mask) {
    }
    slot = &table->slots[at];
    slot->text = text;
    slot->skipped = skipped;
    slot->unloads = unloads;
    zembrix_sync_store_uintptr(&slot->key, key);
    ++zembrix_hooks_.used;
    return slot;
}

static const char zembrix_hooks_full_[] = "(zembrix hooks: place table full)";

/* What a place is: its text, and whether its symbol is skipped. */
struct zembrix_hooks_seen_ {
    const char *text;
    int skipped;
};

/* The place of `key`, made the first time, and made again when a module was
 * unloaded since: the text stays where it still holds, and is replaced
 * (the old one kept, as blocks name it) where another module is mapped
 * there now. `unloads`: the loader's count, read now (`fresh`) or lately
 * by this thread; a place made under another count reads it again. */
static struct zembrix_hooks_seen_ zembrix_hooks_entry_(uintptr_t key, uintptr_t unloads, int fresh) {
    struct zembrix_hooks_entry_ *entry = zembrix_hooks_find_(
        (struct zembrix_hooks_table_ *)zembrix_sync_load_ptr((void *const volatile *)&zembrix_hooks_.table), key);
    struct zembrix_hooks_seen_ seen;
    char *text;
    int skipped;
    if (!fresh && !(entry && zembrix_sync_load_uintptr(&entry->unloads) == unloads)) unloads = zembrix_hooks_unloads_();
    if (entry && zembrix_sync_load_uintptr(&entry->unloads) == unloads) {
        seen.text = (const char *)zembrix_sync_load_ptr((void *const volatile *)&entry->text);
        seen.skipped = zembrix_sync_load_int(&entry->skipped);
        return seen;
    }
    /* Looked up outside the lock: dladdr takes the loader's. Two threads
     * may both look; the first to add wins. */
    text = zembrix_hooks_text_(key, &skipped);
    zembrix_hooks_lock_();
    entry = zembrix_hooks_find_(zembrix_hooks_.table, key);
    if (!entry && text) {
        entry = zembrix_hooks_add_(key, text, skipped, unloads);
        if (entry) text = NULL;
    } else if (entry && text && zembrix_sync_load_uintptr(&entry->unloads) < unloads) {
        if (strcmp(entry->text, text) != 0) {
            memcpy(text - sizeof entry->text, &entry->text, sizeof entry->text);
            zembrix_sync_store_int(&entry->skipped, skipped);
            zembrix_sync_store_ptr((void *volatile *)&entry->text, text);
            text = NULL;
        }
        zembrix_sync_store_uintptr(&entry->unloads, unloads);
    }
    if (entry) {
        seen.text = entry->text;
        seen.skipped = entry->skipped;
    } else {
        /* From the C library, as every text: blocks keep it by pointer, and
         * may outlive a module that holds this implementation. */
        if (!zembrix_hooks_.full_text) zembrix_hooks_.full_text = zembrix_hooks_format_("%s", zembrix_hooks_full_);
        seen.text = zembrix_hooks_.full_text ? zembrix_hooks_.full_text : zembrix_hooks_full_;
        seen.skipped = 0;
    }
    zembrix_hooks_unlock_();
    zembrix_hooks_release_text_(text);
    return seen;
}

/* The place for a hook called from `caller`, looking through skipped
 * functions: the stack is walked only when the direct caller is one. */
static const char *zembrix_hooks_one_place_(uintptr_t caller) {
    const uintptr_t unloads = zembrix_hooks_unloads_lately_();
    struct zembrix_hooks_seen_ seen = zembrix_hooks_entry_(caller, unloads, 0);
    void *frames[ZEMBRIX_HOOKS_MAX_FRAMES];
    int depth, count, i;
    if (!seen.skipped) return seen.text;
    /* The unwinder's cost grows with the frames it takes: a short walk
     * first, the whole depth only when the short one ends among skipped
     * frames. */
    for (depth = 8;; depth = ZEMBRIX_HOOKS_MAX_FRAMES) {
        count = zembrix_hooks_capture_(frames, depth);
        for (i = 0; i < count && (uintptr_t)frames[i] != caller; ++i) {
        }
        for (++i; i < count; ++i) {
            const struct zembrix_hooks_seen_ above = zembrix_hooks_entry_((uintptr_t)frames[i], unloads, 0);
            if (!above.skipped) return above.text;
            seen = above;
        }
        if (count < depth || depth == ZEMBRIX_HOOKS_MAX_FRAMES) break;
    }
    return seen.text; /* skipped all the way up, or past the walk's depth */
}

/* ---- the stacks: a block's frames, one interned text per distinct stack */
/* The depth; -1 until ZEMBRIX_STACK_DEPTH is read. */
static volatile int zembrix_hooks_depth_ = -1;

static int zembrix_hooks_depth_clamped_(long depth) {
    return depth < 0 ? 0 : depth > ZEMBRIX_HOOKS_MAX_DEPTH ? ZEMBRIX_HOOKS_MAX_DEPTH : (int)depth;
}
/* Unset, empty or not a number: 16. */
static int zembrix_hooks_depth_named_(void) {
    const char *text = getenv("ZEMBRIX_STACK_DEPTH");
    char *end;
    long depth;
    if (!text || !*text) return 16;
    depth = strtol(text, &end, 10);
    return end == text || *end != '\0' ? 16 : zembrix_hooks_depth_clamped_(depth);
}
static int zembrix_hooks_depth_now_(void) {
    int depth = zembrix_sync_load_int(&zembrix_hooks_depth_), unread = -1;
    if (depth >= 0) return depth;
    depth = zembrix_hooks_depth_named_();
    /* A depth set meanwhile stays. */
    if (!zembrix_sync_compare_exchange_int(&zembrix_hooks_depth_, &unread, depth)) return unread;
    return depth;
}

/* A stack as kept: its return addresses from the hook's caller up, and
 * its text. Never freed: blocks keep the text by pointer. */
struct zembrix_hooks_stack_ {
    uint64_t hash;
    int count;
    int depth;         /* the frames its text keeps: with skipped names held, one walk serves every depth */
    uintptr_t unloads; /* the loader's unload count when the text was made or last confirmed */
    const char *text;
    void *words[1];
};
struct zembrix_hooks_stack_table_ {
    size_t mask;
    struct zembrix_hooks_stack_table_ *older; /* kept for readers still in it, and reachable */
    struct zembrix_hooks_stack_ *slots[1];    /* null: free; published last */
};
/* Added to under the hooks' lock, which the fork handler holds too. */
static struct {
    struct zembrix_hooks_stack_table_ *table;
    long used;
    int full_said;
} zembrix_hooks_stacks_;

/* Multiply-xorshift, a word at a time (bench/stack_table.h). */
static uint64_t zembrix_hooks_stack_hash_(void *const *words, int count) {
    uint64_t h = (uint64_t)count * 0x9e3779b97f4a7c15ull;
    int i;
    for (i = 0; i < count; ++i) {
        h = (h ^ (uint64_t)(uintptr_t)words[i]) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    return h ^ (h >> 29);
}

static struct zembrix_hooks_stack_ *zembrix_hooks_stack_find_(struct zembrix_hooks_stack_table_ *table,
                                                              void *const *words, int count, int depth, uint64_t hash) {
    size_t at;
    if (!table) return NULL;
    for (at = (size_t)hash & table->mask;; at = (at + 1) & table->mask) {
        struct zembrix_hooks_stack_ *stack =
            (struct zembrix_hooks_stack_ *)zembrix_sync_load_ptr((void *const volatile *)&table->slots[at]);
        if (!stack) return NULL;
        if (stack->hash == hash && stack->count == count && stack->depth == depth &&
            memcmp(stack->words, words, (size_t)count * sizeof words[0]) == 0)
            return stack;
    }
}

/* Adds a stack (lock held); null when the table is full or the C library
 * has no memory. */
static struct zembrix_hooks_stack_ *zembrix_hooks_stack_add_(void *const *words, int count, int depth, uint64_t hash,
                                                             const char *text, uintptr_t unloads) {
    struct zembrix_hooks_stack_table_ *table = zembrix_hooks_stacks_.table;
    struct zembrix_hooks_stack_ *stack;
    size_t at;
    if (zembrix_hooks_stacks_.used >= ZEMBRIX_HOOKS_MAX_STACKS) return NULL;
    if (!table || (size_t)(zembrix_hooks_stacks_.used + 1) * 4 > (table->mask + 1) * 3) {
        /* Double, copy, publish; the old array stays, as readers may be in it. */
        const size_t slots = table ? (table->mask + 1) * 2 : 256;
        struct zembrix_hooks_stack_table_ *grown =
            (struct zembrix_hooks_stack_table_ *)(calloc)(1, sizeof *grown + (slots - 1) * sizeof grown->slots[0]);
        size_t i;
        if (!grown) return NULL;
        grown->mask = slots - 1;
        grown->older = table;
        for (i = 0; table && i <= table->mask; ++i) {
            if (!table->slots[i]) continue;
            for (at = (size_t)table->slots[i]->hash & grown->mask; grown->slots[at]; at = (at + 1) & grown->mask) {
            }
            grown->slots[at] = table->slots[i];
        }
        zembrix_sync_store_ptr((void *volatile *)&zembrix_hooks_stacks_.table, grown);
        table = grown;
    }
    stack = (struct zembrix_hooks_stack_ *)(malloc)(sizeof *stack + ((size_t)count - 1) * sizeof stack->words[0]);
    if (!stack) return NULL;
    stack->hash = hash;
    stack->count = count;
    stack->depth = depth;
    stack->unloads = unloads;
    stack->text = text;
    memcpy(stack->words, words, (size_t)count * sizeof words[0]);
    for (at = (size_t)hash & table->mask; table->slots[at]; at = (at + 1) & table->mask) {
    }
    zembrix_sync_store_ptr((void *volatile *)&table->slots[at], stack);
    ++zembrix_hooks_stacks_.used;
    return stack;
}

/* The text of a captured stack: each frame's place, the skipped ones left
 * out, up to `depth` of them, joined by " <- ". A stack of one frame is
 * that frame's place itself (`*first`, always set: the place of the first
 * frame kept); otherwise the text is a block of its own. */
static char *zembrix_hooks_stack_text_(void *const *words, int count, int depth, uintptr_t unloads,
                                       const char **first) {
    static const char separator[] = " <- ";
    const char *texts[ZEMBRIX_HOOKS_MAX_DEPTH];
    const char *last = NULL;
    size_t length = 0;
    int kept = 0, i;
    char *block, *at;
    for (i = 0; i < count && kept < depth; ++i) {
        const struct zembrix_hooks_seen_ seen = zembrix_hooks_entry_((uintptr_t)words[i], unloads, 0);
        last = seen.text;
        if (seen.skipped) continue;
        texts[kept++] = seen.text;
        length += strlen(seen.text) + sizeof separator - 1;
    }
    if (kept == 0) texts[kept++] = last; /* skipped all the way up, as a place */
    *first = texts[0];
    if (kept == 1) return NULL;
    block = zembrix_hooks_format_("%*s", (int)(length - (sizeof separator - 1)), "");
    if (!block) return NULL;
    for (at = block, i = 0; i < kept; ++i) {
        const size_t part = strlen(texts[i]);
        if (i > 0) {
            memcpy(at, separator, sizeof separator - 1);
            at += sizeof separator - 1;
        }
        memcpy(at, texts[i], part);
        at += part;
    }
    return block;
}

/* The stacked place for a hook called from `caller`: the stack is walked
 * from the hook and found by its words; the frames inside the hooks are
 * dropped. */
static const char *zembrix_hooks_stacked_(uintptr_t caller, int depth) {
    /* Frames inside the hooks before the caller's, found, not counted on. */
    enum { kLeading = 8 };
    void *raw[ZEMBRIX_HOOKS_MAX_DEPTH + ZEMBRIX_HOOKS_MAX_FRAMES + kLeading];
    /* With skipped names held, room for frames passed over. */
    const int words_max = depth + (zembrix_sync_load_int(&zembrix_hooks_.skipped_count) ? ZEMBRIX_HOOKS_MAX_FRAMES : 0);
    /* Read before the walk: a reading that sees a module unloaded leaves
     * libunwind (zembrix_hooks_unloaded_), and a walk after it cannot step
     * by a rule of the module that is gone. */
    uintptr_t unloads = zembrix_hooks_unloads_lately_();
    struct zembrix_hooks_stack_ *stack;
    const char *first, *made_text;
    char *text;
    uint64_t hash;
    int count, from, words, fresh = 0;
    for (;;) {
        count = zembrix_hooks_capture_(raw, words_max + kLeading);
        for (from = 0; from < count && (uintptr_t)raw[from] != caller; ++from) {
        }
        if (from == count) return zembrix_hooks_one_place_(caller); /* not in the walk */
        words = count - from < words_max ? count - from : words_max;
        hash = zembrix_hooks_stack_hash_(raw + from, words) ^ (uint64_t)depth;
        stack = zembrix_hooks_stack_find_((struct zembrix_hooks_stack_table_ *)zembrix_sync_load_ptr(
                                              (void *const volatile *)&zembrix_hooks_stacks_.table),
                                          raw + from, words, depth, hash);
        if (stack && zembrix_sync_load_uintptr(&stack->unloads) == unloads)
            return (const char *)zembrix_sync_load_ptr((void *const volatile *)&stack->text);
        if (fresh) break;
        {
            /* A stack not found, or made under another count: the count
             * now. Moved since the walk's reading, the walk may have stepped
             * by an unloaded module's rule: again, after this reading. */
            const uintptr_t now = zembrix_hooks_unloads_();
            fresh = 1;
            if (now == unloads) break;
            unloads = now;
        }
    }
    /* Made outside the lock: each new frame's place takes the loader's. */
    text = zembrix_hooks_stack_text_(raw + from, words, depth, unloads, &first);
    made_text = text ? text : first;
    zembrix_hooks_lock_();
    stack = zembrix_hooks_stack_find_(zembrix_hooks_stacks_.table, raw + from, words, depth, hash);
    if (!stack) {
        stack = zembrix_hooks_stack_add_(raw + from, words, depth, hash, made_text, unloads);
        if (stack) text = NULL;
    } else if (zembrix_sync_load_uintptr(&stack->unloads) < unloads) {
        if (strcmp(stack->text, made_text) != 0) {
            /* The old text stays, linked behind the new one where it can
             * be, as blocks name it. */
            if (text) memcpy(text - sizeof stack->text, &stack->text, sizeof stack->text);
            zembrix_sync_store_ptr((void *volatile *)&stack->text, (void *)made_text);
            text = NULL;
        }
        zembrix_sync_store_uintptr(&stack->unloads, unloads);
    }
    if (stack) {
        made_text = stack->text;
    } else {
        made_text = first;
        if (!zembrix_hooks_stacks_.full_said) {
            /* No function of the library's reaches its warn procedure
             * from here: standard error, where the default one writes. */
            zembrix_hooks_stacks_.full_said = 1;
            fprintf(stderr,
                    "Zembrix hooks: stack table full (%ld stacks): blocks with a stack not seen before are placed "
                    "at their first frame alone.\n",
                    (long)ZEMBRIX_HOOKS_MAX_STACKS);
        }
    }
    zembrix_hooks_unlock_();
    zembrix_hooks_release_text_(text);
    return made_text;
}

/* A block's place: one frame at depth 0 or 1, as before stacks, else its
 * stack. */
__attribute__((unused)) static const char *zembrix_hooks_place_(uintptr_t caller) {
    const int depth = zembrix_hooks_depth_now_();
    return depth <= 1 ? zembrix_hooks_one_place_(caller) : zembrix_hooks_stacked_(caller, depth);
}

int zembrix_hook_stack_depth(int depth) {
    int before = zembrix_hooks_depth_now_();
#if !defined(_WIN32)
    /* libunwind is opened here, not in a hook, where it can be. */
    zembrix_hooks_open_unwinder_();
#endif
    if (depth < 0) return before;
    depth = zembrix_hooks_depth_clamped_(depth);
    while (!zembrix_sync_compare_exchange_int(&zembrix_hooks_depth_, &before, depth)) {
    }
    return before;
}

int zembrix_hook_skip(const char *symbol) {
    char *copy;
    int result = -1;
    void *warm[2];
    /* The first walk opens the unwinder: here, not in a hook. */
    (void)zembrix_hooks_capture_(warm, 2);
    if (!symbol || !(copy = (char *)(malloc)(strlen(symbol) + 1))) return -1;
    strcpy(copy, symbol);
    zembrix_hooks_lock_();
    if (zembrix_hooks_.skipped_count < ZEMBRIX_HOOKS_MAX_SKIPPED) {
        zembrix_hooks_.skipped[zembrix_hooks_.skipped_count] = copy;
        zembrix_sync_store_int(&zembrix_hooks_.skipped_count, zembrix_hooks_.skipped_count + 1);
        copy = NULL;
        result = 0;
    }
    zembrix_hooks_unlock_();
    (free)(copy);
    return result;
}

const char *zembrix_hook_place(const void *return_address) {
    if (!return_address) return NULL;
    return zembrix_hooks_entry_((uintptr_t)return_address, zembrix_hooks_unloads_(), 1).text;
}

/* ---- sweep-only mode: the C library's blocks
 * With the mode on, what a hooked library allocates outside a running sweep
 * comes from the C library, and each such block is kept here, by address,
 * until it is released: a release or realloc through the hooks finds its
 * owner by looking the address up, never by reading memory before it. An
 * address not held is Zembrix's to judge (its own index refuses one it never
 * handed out). The C library's blocks are kept, not Zembrix's: every check
 * releases all of Zembrix's blocks without the hooks hearing of it, and an
 * address so released may come back from the C library, where a set of
 * Zembrix's blocks would name it wrongly. Sixteen tables, each under a spin
 * lock of its own, from the C library; the fork handler holds them all. */
#define ZEMBRIX_HOOKS_KEPT_SHARDS_ 16
struct zembrix_hooks_kept_ {
    uintptr_t block; /* 0: free */
    size_t size;     /* as asked: SQLite's xSize */
};
static struct zembrix_hooks_kept_shard_ {
    volatile long lock;
    size_t mask; /* slots less one; no slots while `slots` is null */
    size_t used;
    struct zembrix_hooks_kept_ *slots;
    char apart[64 - sizeof(long) - 2 * sizeof(size_t) - sizeof(void *)]; /* a cache line each */
} zembrix_hooks_kept_[ZEMBRIX_HOOKS_KEPT_SHARDS_];
/* Blocks held in all tables: the bound, and a release's test for any. */
static volatile long zembrix_hooks_kept_count_;
/* The mode: -1 until ZEMBRIX_SWEEP_ONLY is read, then 0 or 1. */
static volatile int zembrix_hooks_sweep_only_ = -1;
static volatile long zembrix_hooks_full_said_;

static struct zembrix_hooks_kept_shard_ *zembrix_hooks_kept_shard_(uintptr_t block) {
    return &zembrix_hooks_kept_[((uint64_t)(block >> 12) * 0x9e3779b97f4a7c15ull) >> 60];
}
/* Where a block's search starts: its page's slots, spread over the table,
 * then its place in the page, so that blocks used together are looked up
 * in the same few cache lines. */
static size_t zembrix_hooks_kept_home_(uintptr_t block) {
    return zembrix_hooks_hash_(block >> 12) + ((block >> 4) & 0xff);
}

/* The slot holding `block`, or the free one where it would go (lock held,
 * slots present). */
static size_t zembrix_hooks_kept_slot_(const struct zembrix_hooks_kept_shard_ *shard, uintptr_t block) {
    size_t at;
    for (at = zembrix_hooks_kept_home_(block) & shard->mask;
         shard->slots[at].block != 0 && shard->slots[at].block != block; at = (at + 1) & shard->mask) {
    }
    return at;
}

/* Doubles a shard's table (lock held); 0 when the C library has no room. */
static int zembrix_hooks_kept_grow_(struct zembrix_hooks_kept_shard_ *shard) {
    const size_t slots = shard->slots ? (shard->mask + 1) * 2 : 64;
    struct zembrix_hooks_kept_ *grown = (struct zembrix_hooks_kept_ *)(calloc)(slots, sizeof *grown);
    struct zembrix_hooks_kept_ *old = shard->slots;
    const size_t old_slots = old ? shard->mask + 1 : 0;
    size_t i;
    if (!grown) return 0;
    shard->slots = grown;
    shard->mask = slots - 1;
    for (i = 0; i < old_slots; ++i)
        if (old[i].block) grown[zembrix_hooks_kept_slot_(shard, old[i].block)] = old[i];
    (free)(old);
    return 1;
}

/* Keeps `block`; 0 when ZEMBRIX_HOOKS_MAX_OUTSIDE blocks are held already
 * or the C library has no room for the table. `counted`: a block let go of
 * by a realloc, whose place in the count is its own already and is the
 * caller's to give back when it cannot be kept. */
static int zembrix_hooks_keep_(void *block, size_t size, int counted) {
    const uintptr_t key = (uintptr_t)block;
    struct zembrix_hooks_kept_shard_ *shard = zembrix_hooks_kept_shard_(key);
    int kept = 0;
    if (!counted && zembrix_sync_add_long(&zembrix_hooks_kept_count_, 1) >= (long)ZEMBRIX_HOOKS_MAX_OUTSIDE) {
        (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
        return 0;
    }
    zembrix_hooks_watch_forks_();
    zembrix_sync_lock(&shard->lock);
    if ((shard->slots && (shard->used + 1) * 4 <= (shard->mask + 1) * 3) || zembrix_hooks_kept_grow_(shard)) {
        struct zembrix_hooks_kept_ *slot = &shard->slots[zembrix_hooks_kept_slot_(shard, key)];
        slot->block = key;
        slot->size = size;
        ++shard->used;
        kept = 1;
    }
    zembrix_sync_unlock(&shard->lock);
    if (!kept && !counted) (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
    return kept;
}

/* Finds `block` (its size to `*size`) and, with `drop`, lets it go, the
 * count left to the caller. 0 when it is not held. */
static int zembrix_hooks_kept_find_(void *block, size_t *size, int drop) {
    const uintptr_t key = (uintptr_t)block;
    struct zembrix_hooks_kept_shard_ *shard;
    size_t at;
    int found;
    if (zembrix_sync_load_long(&zembrix_hooks_kept_count_) == 0) return 0;
    shard = zembrix_hooks_kept_shard_(key);
    zembrix_sync_lock(&shard->lock);
    found = shard->slots && shard->slots[at = zembrix_hooks_kept_slot_(shard, key)].block == key;
    if (found) {
        *size = shard->slots[at].size;
        if (drop) {
            /* Linear probing's deletion: later entries of the run move back
             * into the hole where their home allows. */
            size_t hole = at, next = at;
            for (;;) {
                size_t home;
                next = (next + 1) & shard->mask;
                if (shard->slots[next].block == 0) break;
                home = zembrix_hooks_kept_home_(shard->slots[next].block) & shard->mask;
                if (((next - home) & shard->mask) >= ((next - hole) & shard->mask)) {
                    shard->slots[hole] = shard->slots[next];
                    hole = next;
                }
            }
            shard->slots[hole].block = 0;
            --shard->used;
        }
    }
    zembrix_sync_unlock(&shard->lock);
    return found;
}

/* Releases `block` to the C library when it holds it: 1, else 0. */
static int zembrix_hooks_c_free_(void *block) {
    size_t size;
    if (!zembrix_hooks_kept_find_(block, &size, 1)) return 0;
    (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
    (free)(block);
    return 1;
}

/* Keeps a block the C library has just given, or when it cannot gives the
 * block back and says so once: the caller asks Zembrix instead. */
static void *zembrix_hooks_c_kept_(void *block, size_t size) {
    if (!block || zembrix_hooks_keep_(block, size, 0)) return block;
    (free)(block);
    if (!zembrix_sync_exchange_long(&zembrix_hooks_full_said_, 1))
        fprintf(stderr,
                "Zembrix hooks: sweep-only mode holds %ld blocks of the C library already, or has no room for more: "
                "later blocks allocated outside a sweep go through Zembrix, where a sweep's first check finds "
                "them.\n",
                (long)ZEMBRIX_HOOKS_MAX_OUTSIDE);
    return NULL;
}

/* Unset, empty or not a number: off. */
static int zembrix_hooks_sweep_only_now_(void) {
    int mode = zembrix_sync_load_int(&zembrix_hooks_sweep_only_), unread = -1;
    const char *text;
    char *end;
    long value;
    if (mode >= 0) return mode;
    text = getenv("ZEMBRIX_SWEEP_ONLY");
    value = text && *text ? strtol(text, &end, 10) : 0;
    mode = text && *text && *end == '\0' && value != 0;
    if (!zembrix_sync_compare_exchange_int(&zembrix_hooks_sweep_only_, &unread, mode)) return unread;
    return mode;
}

/* Whether this allocation goes to the C library: the mode on, no sweep under
 * way. */
static int zembrix_hooks_outside_(void) { return zembrix_hooks_sweep_only_now_() && !ZEMBRIX_HOOKS_SWEEPING_(); }

int zembrix_hook_sweep_only(int on) {
    int before = zembrix_hooks_sweep_only_now_();
    if (on < 0) return before;
    while (!zembrix_sync_compare_exchange_int(&zembrix_hooks_sweep_only_, &before, on != 0)) {
    }
    return before;
}

#if !defined(_WIN32)
/* The fork handler's: every table's lock taken (`hold`) or given back. */
static void zembrix_hooks_kept_hold_(int hold) {
    int i;
    for (i = 0; i < ZEMBRIX_HOOKS_KEPT_SHARDS_; ++i) {
        if (hold)
            zembrix_sync_lock(&zembrix_hooks_kept_[i].lock);
        else
            zembrix_sync_unlock(&zembrix_hooks_kept_[i].lock);
    }
}
#endif

/* ---- the hooks: each takes its own caller, then the common path */
#ifdef ZEMBRIX_LOCATED
#  define ZEMBRIX_HOOKS_PLACE_(caller) zembrix_hooks_place_(caller)
#  define ZEMBRIX_HOOKS_AT_(place) , (place), 0
#else
/* The plain library: no lookup, and the countdown is told no place. */
#  define ZEMBRIX_HOOKS_PLACE_(caller) ((void)(caller), (const char *)NULL)
#  define ZEMBRIX_HOOKS_AT_(place)
#endif

/* A refusal fails as the C library's allocator does, errno included: some
 * libraries (libuv's file calls) take errno for the failure's cause. */
static void *zembrix_hooks_refuse_(void) {
    errno = ENOMEM;
    return NULL;
}
/* And so does a request the library cannot serve (too large, or no memory
 * under it), which it turns down leaving errno as it was. */
static void *zembrix_hooks_given_(void *block) {
    if (!block) errno = ENOMEM;
    return block;
}

/* Each allocating hook asks the countdown first, then takes its block from
 * the C library in sweep-only mode outside a sweep (no place looked up:
 * nothing judges the block), else from Zembrix, which it also asks when the
 * C library's blocks cannot all be kept. */
static void *zembrix_hooks_malloc_(size_t size, uintptr_t caller) {
    const int outside = zembrix_hooks_outside_();
    const char *place = outside ? (const char *)NULL : ZEMBRIX_HOOKS_PLACE_(caller);
    if (ZEMBRIX_HOOKS_REFUSED_(place)) return zembrix_hooks_refuse_();
    if (outside) {
        void *block = (malloc)(size ? size : 1);
        if (!block || (block = zembrix_hooks_c_kept_(block, size)) != NULL) return block;
        place = ZEMBRIX_HOOKS_PLACE_(caller);
    }
    return zembrix_hooks_given_(xz_malloc(size ZEMBRIX_HOOKS_AT_(place)));
}
static void *zembrix_hooks_calloc_(size_t count, size_t size, uintptr_t caller) {
    const int outside = zembrix_hooks_outside_();
    const char *place = outside ? (const char *)NULL : ZEMBRIX_HOOKS_PLACE_(caller);
    if (ZEMBRIX_HOOKS_REFUSED_(place)) return zembrix_hooks_refuse_();
    if (outside) {
        void *block = count && size ? (calloc)(count, size) : (malloc)(1);
        if (!block || (block = zembrix_hooks_c_kept_(block, count * size)) != NULL) return block;
        place = ZEMBRIX_HOOKS_PLACE_(caller);
    }
    return zembrix_hooks_given_(xz_calloc(count, size ZEMBRIX_HOOKS_AT_(place)));
}
/* A realloc keeps a block with the allocator that made it, wherever a sweep
 * stands: a block of the C library's is resized there (asking the
 * countdown, which a run may arm), one of Zembrix's by Zembrix. */
static void *zembrix_hooks_c_realloc_(void *block, size_t had, size_t size) {
    void *const resized = (realloc)(block, size ? size : 1);
    if (zembrix_hooks_keep_(resized ? resized : block, resized ? size : had, 1)) return resized;
    if (resized) {
        /* No room for the table's growth: Zembrix takes the block over. */
        void *moved = xz_malloc(size ZEMBRIX_HOOKS_AT_((const char *)NULL));
        if (moved) memcpy(moved, resized, size);
        (free)(resized);
        (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
        return moved;
    }
    /* Not resized and no room to keep it again: still the C library's. */
    (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
    return NULL;
}
static void *zembrix_hooks_realloc_(void *block, size_t size, uintptr_t caller) {
    size_t had;
    const char *place;
    if (!block) return zembrix_hooks_malloc_(size, caller);
    /* Let go of before the resize, so that an address it frees is never
     * found held while another thread gets it from the C library. */
    if (zembrix_hooks_kept_find_(block, &had, 1)) {
        place = zembrix_hooks_outside_() ? (const char *)NULL : ZEMBRIX_HOOKS_PLACE_(caller);
        if (!ZEMBRIX_HOOKS_REFUSED_(place)) return zembrix_hooks_c_realloc_(block, had, size);
        /* Refused: kept again as it was, its room in the table just freed. */
        if (!zembrix_hooks_keep_(block, had, 1)) (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
        return zembrix_hooks_refuse_();
    }
    place = ZEMBRIX_HOOKS_PLACE_(caller);
    if (ZEMBRIX_HOOKS_REFUSED_(place)) return zembrix_hooks_refuse_();
    return zembrix_hooks_given_(xz_realloc(block, size ZEMBRIX_HOOKS_AT_(place)));
}
static void zembrix_hooks_free_(void *block, uintptr_t caller) {
    const char *place;
    if (!block || zembrix_hooks_c_free_(block)) return;
    place = ZEMBRIX_HOOKS_PLACE_(caller);
    (void)place;
    xz_free(block ZEMBRIX_HOOKS_AT_(place));
}

ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_malloc(size_t size) {
    return zembrix_hooks_malloc_(size, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_calloc(size_t count, size_t size) {
    return zembrix_hooks_calloc_(count, size, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_realloc(void *block, size_t size) {
    return zembrix_hooks_realloc_(block, size, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ void zembrix_hook_free(void *block) { zembrix_hooks_free_(block, ZEMBRIX_HOOKS_CALLER_()); }
ZEMBRIX_HOOKS_ENTRY_ char *zembrix_hook_strdup(const char *text) {
    const uintptr_t caller = ZEMBRIX_HOOKS_CALLER_();
    const int outside = zembrix_hooks_outside_();
    const char *place = outside ? (const char *)NULL : ZEMBRIX_HOOKS_PLACE_(caller);
    if (ZEMBRIX_HOOKS_REFUSED_(place)) return (char *)zembrix_hooks_refuse_();
    if (outside && text) {
        const size_t length = strlen(text) + 1;
        char *copy = (char *)(malloc)(length);
        if (!copy) return NULL;
        memcpy(copy, text, length);
        if ((copy = (char *)zembrix_hooks_c_kept_(copy, length)) != NULL) return copy;
        place = ZEMBRIX_HOOKS_PLACE_(caller);
    }
    return text ? (char *)zembrix_hooks_given_(xz_strdup(text ZEMBRIX_HOOKS_AT_(place))) : NULL;
}

ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_lua_alloc(void *user, void *block, size_t old_size, size_t new_size) {
    (void)user;
    (void)old_size;
    if (new_size == 0) {
        zembrix_hooks_free_(block, ZEMBRIX_HOOKS_CALLER_());
        return NULL;
    }
    return zembrix_hooks_realloc_(block, new_size, ZEMBRIX_HOOKS_CALLER_());
}

ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_zalloc(void *opaque, unsigned items, unsigned size) {
    (void)opaque;
    return zembrix_hooks_calloc_(items, size, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ void zembrix_hook_zfree(void *opaque, void *block) {
    (void)opaque;
    zembrix_hooks_free_(block, ZEMBRIX_HOOKS_CALLER_());
}

/* SQLite: the block's size for xSize. ZembrixSite's header holds it; the
 * plain library's does not, so the adapter keeps it in front of the block. */
#ifdef ZEMBRIX_LOCATED
#  define ZEMBRIX_HOOKS_SQLITE_FRONT_ 0
#else
#  define ZEMBRIX_HOOKS_SQLITE_FRONT_ ZEMBRIX_MALLOC_ALIGN
#endif
static void *zembrix_hooks_sqlite_kept_(char *front, int size) {
    if (!front) return NULL;
#ifndef ZEMBRIX_LOCATED
    memcpy(front, &size, sizeof size);
#else
    (void)size;
#endif
    return front + ZEMBRIX_HOOKS_SQLITE_FRONT_;
}
ZEMBRIX_HOOKS_ENTRY_ static void *zembrix_hooks_sqlite_malloc_(int size) {
    if (size < 0) return NULL;
    return zembrix_hooks_sqlite_kept_(
        (char *)zembrix_hooks_malloc_((size_t)size + ZEMBRIX_HOOKS_SQLITE_FRONT_, ZEMBRIX_HOOKS_CALLER_()), size);
}
ZEMBRIX_HOOKS_ENTRY_ static void zembrix_hooks_sqlite_free_(void *block) {
    if (block) zembrix_hooks_free_((char *)block - ZEMBRIX_HOOKS_SQLITE_FRONT_, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ static void *zembrix_hooks_sqlite_realloc_(void *block, int size) {
    if (size < 0) return NULL;
    if (!block)
        return zembrix_hooks_sqlite_kept_(
            (char *)zembrix_hooks_malloc_((size_t)size + ZEMBRIX_HOOKS_SQLITE_FRONT_, ZEMBRIX_HOOKS_CALLER_()), size);
    return zembrix_hooks_sqlite_kept_(
        (char *)zembrix_hooks_realloc_((char *)block - ZEMBRIX_HOOKS_SQLITE_FRONT_,
                                       (size_t)size + ZEMBRIX_HOOKS_SQLITE_FRONT_, ZEMBRIX_HOOKS_CALLER_()),
        size);
}
static int zembrix_hooks_sqlite_size_(void *block) {
    if (!block) return 0;
#ifdef ZEMBRIX_LOCATED
    {
        zbx_block_header header;
        size_t kept;
        /* The C library's block, in sweep-only mode, has no header. */
        if (zembrix_hooks_kept_find_(block, &kept, 0)) return (int)kept;
        memcpy(&header, (const char *)block - ZEMBRIX_HEADER_SIZE, sizeof header);
        return (int)header.size;
    }
#else
    {
        int size;
        memcpy(&size, (const char *)block - ZEMBRIX_HOOKS_SQLITE_FRONT_, sizeof size);
        return size;
    }
#endif
}
static int zembrix_hooks_sqlite_roundup_(int size) { return size > 0x7ffffff0 ? size : (size + 7) & ~7; }
static int zembrix_hooks_sqlite_init_(void *data) {
    (void)data;
    return 0;
}
static void zembrix_hooks_sqlite_shutdown_(void *data) { (void)data; }

void zembrix_hook_sqlite_methods(struct zembrix_sqlite_mem_methods *methods) {
    methods->xMalloc = zembrix_hooks_sqlite_malloc_;
    methods->xFree = zembrix_hooks_sqlite_free_;
    methods->xRealloc = zembrix_hooks_sqlite_realloc_;
    methods->xSize = zembrix_hooks_sqlite_size_;
    methods->xRoundup = zembrix_hooks_sqlite_roundup_;
    methods->xInit = zembrix_hooks_sqlite_init_;
    methods->xShutdown = zembrix_hooks_sqlite_shutdown_;
    methods->pAppData = NULL;
}

void zembrix_hook_expat_suite(struct zembrix_expat_suite *suite) {
    suite->malloc_fcn = zembrix_hook_malloc;
    suite->realloc_fcn = zembrix_hook_realloc;
    suite->free_fcn = zembrix_hook_free;
}

ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_pcre2_malloc(size_t size, void *user) {
    (void)user;
    return zembrix_hooks_malloc_(size, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ void zembrix_hook_pcre2_free(void *block, void *user) {
    (void)user;
    zembrix_hooks_free_(block, ZEMBRIX_HOOKS_CALLER_());
}

ZEMBRIX_HOOKS_ENTRY_ static void *zembrix_hooks_freetype_alloc_(struct FT_MemoryRec_ *memory, long size) {
    (void)memory;
    if (size < 0) return NULL;
    return zembrix_hooks_malloc_((size_t)size, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ static void zembrix_hooks_freetype_free_(struct FT_MemoryRec_ *memory, void *block) {
    (void)memory;
    zembrix_hooks_free_(block, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ static void *zembrix_hooks_freetype_realloc_(struct FT_MemoryRec_ *memory, long cur_size,
                                                                  long new_size, void *block) {
    (void)memory;
    (void)cur_size;
    if (new_size < 0) return NULL;
    return zembrix_hooks_realloc_(block, (size_t)new_size, ZEMBRIX_HOOKS_CALLER_());
}

void zembrix_hook_freetype_memory(struct zembrix_freetype_memory *memory) {
    memory->user = NULL;
    memory->alloc = zembrix_hooks_freetype_alloc_;
    memory->free = zembrix_hooks_freetype_free_;
    memory->realloc = zembrix_hooks_freetype_realloc_;
}

/* ---- OpenSSL: the file and line it hands over are its own place */
#ifdef ZEMBRIX_LOCATED
/* OpenSSL's file texts are literals of the module that made the call: a
 * provider or an engine may be unloaded while its blocks are held, and
 * another module mapped where its literal was. So each is copied once and
 * kept, found by OpenSSL's pointer and confirmed by its text. */
struct zembrix_hooks_file_ {
    const char *key; /* OpenSSL's pointer; null: free. Published last. */
    const char *text;
};
/* More slots than files, twice as many and one, even for a cap of 0: a
 * probe always meets a free one. */
static const size_t zembrix_hooks_file_slots_ = 2 * (size_t)ZEMBRIX_HOOKS_MAX_FILES + 1;
static struct {
    struct zembrix_hooks_file_ *slots; /* made at first use, under the hooks' lock */
    long used;
} zembrix_hooks_files_;

/* The slot of `file`, or the free one where it would go. */
static struct zembrix_hooks_file_ *zembrix_hooks_file_slot_(struct zembrix_hooks_file_ *slots, const char *file) {
    size_t at = zembrix_hooks_hash_((uintptr_t)file) % zembrix_hooks_file_slots_;
    for (;; at = (at + 1) % zembrix_hooks_file_slots_) {
        const char *key = (const char *)zembrix_sync_load_ptr((void *const volatile *)&slots[at].key);
        if (key == file || !key) return &slots[at];
    }
}

static const char *zembrix_hooks_file_(const char *file) {
    struct zembrix_hooks_file_ *slots =
        (struct zembrix_hooks_file_ *)zembrix_sync_load_ptr((void *const volatile *)&zembrix_hooks_files_.slots);
    struct zembrix_hooks_file_ *slot;
    const char *text = file;
    char *copy;
    if (slots) {
        slot = zembrix_hooks_file_slot_(slots, file);
        /* The key read again as the probe read it: a slot free then may
         * hold another file's key now, its text seen only past that load. */
        if (zembrix_sync_load_ptr((void *const volatile *)&slot->key) == (const void *)file) {
            const char *kept = (const char *)zembrix_sync_load_ptr((void *const volatile *)&slot->text);
            if (strcmp(kept, file) == 0) return kept;
        }
    }
    /* Copied outside the lock; two threads may both copy, the first to add wins. */
    copy = zembrix_hooks_format_("%s", file);
    if (!copy) return file;
    zembrix_hooks_lock_();
    if (!zembrix_hooks_files_.slots)
        zembrix_sync_store_ptr((void *volatile *)&zembrix_hooks_files_.slots,
                               (calloc)(zembrix_hooks_file_slots_, sizeof(struct zembrix_hooks_file_)));
    if (zembrix_hooks_files_.slots) {
        slot = zembrix_hooks_file_slot_(zembrix_hooks_files_.slots, file);
        if (slot->key) {
            if (strcmp(slot->text, file) != 0) {
                /* The old copy stays, linked behind the new one, as blocks name it. */
                memcpy(copy - sizeof slot->text, &slot->text, sizeof slot->text);
                zembrix_sync_store_ptr((void *volatile *)&slot->text, copy);
                copy = NULL;
            }
            text = slot->text;
        } else if (zembrix_hooks_files_.used < (long)ZEMBRIX_HOOKS_MAX_FILES) {
            slot->text = copy;
            zembrix_sync_store_ptr((void *volatile *)&slot->key, (void *)file);
            ++zembrix_hooks_files_.used;
            text = copy;
            copy = NULL;
        }
    }
    zembrix_hooks_unlock_();
    zembrix_hooks_release_text_(copy);
    return text;
}
/* OpenSSL's place when it gives one (line as given), else the caller's
 * place or stack (line 0). */
#  define ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line) \
    do {                                                                   \
      if (file) {                                                          \
        (place) = zembrix_hooks_file_(file);                               \
        (at_line) = (int32_t)(line);                                       \
      } else {                                                             \
        (place) = zembrix_hooks_place_(caller);                            \
        (at_line) = 0;                                                     \
      }                                                                    \
    } while (0)
#  define ZEMBRIX_HOOKS_OPENSSL_AT_(place, at_line) , (place), (at_line)
#else
#  define ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line) \
    do {                                                                   \
      (void)(file);                                                        \
      (void)(line);                                                        \
      (void)(caller);                                                      \
      (place) = NULL;                                                      \
      (at_line) = 0;                                                       \
    } while (0)
#  define ZEMBRIX_HOOKS_OPENSSL_AT_(place, at_line)
#endif

/* OpenSSL's blocks take the road the other hooks' take (the C library's,
 * outside a sweep in sweep-only mode), placed at OpenSSL's file and line. */
static void *zembrix_hooks_openssl_malloc_(size_t size, const char *file, int line, uintptr_t caller) {
    const int outside = zembrix_hooks_outside_();
    const char *place = NULL;
    int32_t at_line = 0;
    if (!outside) ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line);
    if (ZEMBRIX_HOOKS_REFUSED_AT_(place, at_line)) return zembrix_hooks_refuse_();
    if (outside) {
        void *block = (malloc)(size ? size : 1);
        if (!block || (block = zembrix_hooks_c_kept_(block, size)) != NULL) return block;
        ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line);
    }
    return zembrix_hooks_given_(xz_malloc(size ZEMBRIX_HOOKS_OPENSSL_AT_(place, at_line)));
}
static void zembrix_hooks_openssl_free_(void *block, const char *file, int line, uintptr_t caller) {
    const char *place;
    int32_t at_line;
    if (!block || zembrix_hooks_c_free_(block)) return;
    ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line);
    (void)place;
    (void)at_line;
    xz_free(block ZEMBRIX_HOOKS_OPENSSL_AT_(place, at_line));
}
ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_openssl_malloc(size_t size, const char *file, int line) {
    return zembrix_hooks_openssl_malloc_(size, file, line, ZEMBRIX_HOOKS_CALLER_());
}
ZEMBRIX_HOOKS_ENTRY_ void zembrix_hook_openssl_free(void *block, const char *file, int line) {
    zembrix_hooks_openssl_free_(block, file, line, ZEMBRIX_HOOKS_CALLER_());
}
/* OpenSSL's own realloc releases at size 0 and gives back null, where
 * xz_realloc keeps a block of 0 bytes; a release is never refused. */
ZEMBRIX_HOOKS_ENTRY_ void *zembrix_hook_openssl_realloc(void *block, size_t size, const char *file, int line) {
    const uintptr_t caller = ZEMBRIX_HOOKS_CALLER_();
    const char *place = NULL;
    int32_t at_line = 0;
    size_t had;
    if (size == 0) {
        zembrix_hooks_openssl_free_(block, file, line, caller);
        return NULL;
    }
    if (!block) return zembrix_hooks_openssl_malloc_(size, file, line, caller);
    /* A block of the C library's is resized there, as the other hooks do. */
    if (zembrix_hooks_kept_find_(block, &had, 1)) {
        if (!zembrix_hooks_outside_()) ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line);
        if (!ZEMBRIX_HOOKS_REFUSED_AT_(place, at_line)) return zembrix_hooks_c_realloc_(block, had, size);
        if (!zembrix_hooks_keep_(block, had, 1)) (void)zembrix_sync_add_long(&zembrix_hooks_kept_count_, -1);
        return zembrix_hooks_refuse_();
    }
    ZEMBRIX_HOOKS_OPENSSL_PLACE_(file, line, caller, place, at_line);
    if (ZEMBRIX_HOOKS_REFUSED_AT_(place, at_line)) return zembrix_hooks_refuse_();
    return zembrix_hooks_given_(xz_realloc(block, size ZEMBRIX_HOOKS_OPENSSL_AT_(place, at_line)));
}

#ifdef __cplusplus
} /* extern "C" */
#endif
#endif /* ZEMBRIX_HOOKS_IMPLEMENTATION */

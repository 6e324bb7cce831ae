/* zembrix/hooks.h's places on modules loaded at run time (Linux):
 *   - a module unloaded, and another mapped at its address: the place names
 *     the new one, and the text made for the old one still reads as it did;
 *   - a module found by a relative path (dlopen("./lib...") here, a
 *     relative LD_LIBRARY_PATH entry when run with `ld-library-path`): named
 *     by its own file, as an absolute path, after a chdir too;
 *   - modules linked at a non-zero base, one mapped there and one not: ADDR
 *     as linked, which nm and addr2line read, and OFF from the module's
 *     base where no symbol is known;
 *   - paths the kernel's list of mappings writes its own way (a space, a
 *     newline, a file removed since it was loaded, a path longer than a
 *     kilobyte), and the program itself started by a bare name;
 *   - a place looked up once per address until a module is unloaded;
 *   - (ZembrixSite) a stack through an unloaded module made again;
 *   - (ZembrixSite, x86-64) a stack through a module replaced by one whose
 *     call returns to the same address from a frame of another size: the
 *     program's callers past it, at the first call after the replacement;
 *   - (ZembrixSite) a module holding the hooks' implementation, unloaded
 *     while its blocks are held: their places still read, and a fork after
 *     runs none of its fork handlers.
 * Exits 77 (skipped) when the loader does not do what a case needs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* How often the build asks the hooks to read the loader's count (as the
 * header's default where it does not ask), taken before the header. */
#ifdef ZEMBRIX_HOOKS_RECHECK
enum { kRecheck = ZEMBRIX_HOOKS_RECHECK };
#else
enum { kRecheck = 64 };
#endif

#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>

#include "place_parts.h"

#ifndef LIVES_DIR
#  error "LIVES_DIR: the directory of the test's modules"
#endif

#include "check.h"

static int skipped;
#define SKIP(...)                \
    do {                         \
        printf("skipped: ");     \
        printf(__VA_ARGS__);     \
        printf("\n");            \
        ++skipped;               \
    } while (0)

/* The loader's lookups the hooks make, counted: a place is looked up once
 * per address, and again only after a module is unloaded. */
static int lookups;
int dladdr1(const void *address, Dl_info *info, void **extra, int flags) {
    static int (*real)(const void *, Dl_info *, void **, int);
    if (!real) real = (int (*)(const void *, Dl_info *, void **, int))(uintptr_t)dlsym(RTLD_NEXT, "dladdr1");
    ++lookups;
    return real(address, info, extra, flags);
}

typedef void *(*allocate_fn)(size_t size);
typedef void *(*life_fn)(allocate_fn allocate, size_t size);

static const char *recorded;
static uintptr_t recorded_address;
__attribute__((noinline)) static void *recorder(size_t size) {
    recorded_address = (uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0));
    recorded = zembrix_hook_place((const void *)recorded_address);
    return malloc(size);
}

/* The place of a call from `function` (life_allocate or life_via_hidden)
 * of `module`, through the recorder; in ZembrixSite through the hooks too,
 * which must give the same text. */
static const char *place_of(void *module, const char *function) {
    const life_fn call = (life_fn)(uintptr_t)dlsym(module, function);
    CHECK(call != NULL, "%s not found", function);
    if (!call) return "";
    recorded = NULL;
    free(call(recorder, 8));
#ifdef ZEMBRIX_LOCATED
    {
        zbx_block_header header;
        char *block = (char *)call(zembrix_hook_malloc, 8);
        CHECK(block != NULL, "%s: no block", function);
        if (block) {
            memcpy(&header, block - ZEMBRIX_HEADER_SIZE, sizeof header);
            CHECK(header.file == recorded, "the hooks placed the block at %s, the return address is at %s",
                  header.file, recorded ? recorded : "(null)");
            zembrix_hook_free(block);
        }
    }
#endif
    return recorded ? recorded : "";
}

#ifdef ZEMBRIX_LOCATED
/* The place of a block from `module`'s life_allocate through the hooks. */
static const char *hooked_place(void *module) {
    const life_fn call = (life_fn)(uintptr_t)dlsym(module, "life_allocate");
    zbx_block_header header;
    char *block = call ? (char *)call(zembrix_hook_malloc, 8) : NULL;
    if (!block) return "";
    memcpy(&header, block - ZEMBRIX_HEADER_SIZE, sizeof header);
    zembrix_hook_free(block);
    return header.file;
}
#endif

static uintptr_t map_start(void *module) {
    struct link_map *map = NULL;
    Dl_info info;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !dladdr1((void *)map->l_ld, &info, NULL, 0)) return 0;
    return (uintptr_t)info.dli_fbase;
}
static const char *loaded_name(void *module) {
    struct link_map *map = NULL;
    return dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "";
}

/* The place names `file` (an absolute path) as its module and path. */
static void check_names(const char *what, const char *place, const char *file) {
    struct parts parts;
    printf("%s: %s\n", what, place);
    CHECK(take_apart(place, &parts), "%s: not a place: %s", what, place);
    CHECK(strcmp(parts.module, base_name(file)) == 0, "%s: module %s, not %s", what, parts.module, base_name(file));
    CHECK(strcmp(parts.path, file) == 0, "%s: path %s, not %s", what, parts.path, file);
}

static void check_unloaded_and_replaced(void) {
    const char *const a = LIVES_DIR "/libzembrix_hook_life_a.so", *const b = LIVES_DIR "/libzembrix_hook_life_b.so";
    char old_text[2048];
    const char *old_place;
    uintptr_t old_base, old_return;
    void *module = dlopen(a, RTLD_NOW);
    CHECK(module != NULL, "%s: %s", a, dlerror());
    if (!module) return;
    old_place = place_of(module, "life_allocate");
#ifdef ZEMBRIX_LOCATED
    (void)hooked_place(module);
#endif
    check_names("before the unload", old_place, a);
    snprintf(old_text, sizeof old_text, "%s", old_place);
    old_base = map_start(module);
    old_return = recorded_address;
    dlclose(module);
    if ((module = dlopen(a, RTLD_NOW | RTLD_NOLOAD)) != NULL) {
        dlclose(module);
        SKIP("%s stays loaded after dlclose", a);
        return;
    }
    module = dlopen(b, RTLD_NOW);
    CHECK(module != NULL, "%s: %s", b, dlerror());
    if (!module) return;
#ifdef ZEMBRIX_LOCATED
    {
        /* Through the hooks first, which read the loader's count on every
         * ZEMBRIX_HOOKS_RECHECK-th place they find (and on any not found:
         * none is here, the calls were all made before the unload): within
         * that many calls, the new module; with 1, at once. */
        const char *last = "";
        int i;
        for (i = 0; i < kRecheck; ++i) last = hooked_place(module);
        if (map_start(module) == old_base) check_names("through the hooks, after the unload", last, b);
    }
#endif
    {
        const char *place = place_of(module, "life_allocate");
        if (map_start(module) != old_base || recorded_address != old_return) {
            SKIP("%s was mapped at %#jx, not where %s was (%#jx)", b, (uintmax_t)map_start(module), a,
                 (uintmax_t)old_base);
        } else {
            check_names("mapped where the unloaded module was", place, b);
            CHECK(strcmp(old_place, old_text) == 0, "the unloaded module's text changed: %s", old_place);
            lookups = 0;
            CHECK(zembrix_hook_place((const void *)old_return) == place && lookups == 0,
                  "made again with no module unloaded since (%d lookups)", lookups);
        }
    }
    dlclose(module);
}

/* A module the loader knows by a relative name: the place has its
 * absolute path, also looked up after the program left the directory. */
static void check_relative(void *module, const char *file) {
    const char *name = loaded_name(module);
    if (name[0] == '/') {
        SKIP("the loader names the module by %s, an absolute path", name);
        return;
    }
    if (chdir("/") != 0) return;
    check_names("found by a relative path", place_of(module, "life_allocate"), file);
    check_names("found by a relative path, no symbol", place_of(module, "life_via_hidden"), file);
}

static void check_dot_slash(void) {
    char file[PATH_MAX], here[PATH_MAX];
    void *module;
    if (!getcwd(here, sizeof here) || chdir(LIVES_DIR) != 0) return;
    module = dlopen("./libzembrix_hook_life_a.so", RTLD_NOW);
    CHECK(module != NULL, "./libzembrix_hook_life_a.so: %s", dlerror());
    CHECK(realpath("libzembrix_hook_life_a.so", file) != NULL, "no real path");
    if (module) {
        check_relative(module, file);
        dlclose(module);
    }
    CHECK(chdir(here) == 0, "back to %s", here);
}

/* A copy of `from` at `to`; 0 on failure. */
static int copy_file(const char *from, const char *to) {
    char buffer[65536];
    ssize_t got;
    int ok = 1;
    const int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    while (in >= 0 && out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0)
        ok &= write(out, buffer, (size_t)got) == got;
    ok &= in >= 0 && out >= 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

/* Modules found by a relative path where the kernel's list of mappings,
 * which gives their absolute path, writes it its own way. Each is a copy
 * of life_a in a directory of its own under a fresh one in /tmp. */
static void check_odd_paths(void) {
    static const struct {
        const char *what, *directory;
        int levels;  /* of the directory, nested */
        int removed; /* the file is removed once loaded */
    } cases[] = {
        {"a space in the path", "with space", 1, 0},
        {"a newline in the path", "new\nline", 1, 0},
        {"removed once loaded", "removed", 1, 1},
        {"longer than a kilobyte", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
                                   "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
         7, 0},
    };
    char top[] = "/tmp/zembrix-hooks-XXXXXX", here[PATH_MAX];
    size_t i;
    if (!getcwd(here, sizeof here) || !mkdtemp(top)) {
        CHECK(0, "no directory in /tmp");
        return;
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char directory[PATH_MAX], file[PATH_MAX];
        void *module;
        int level;
        snprintf(directory, sizeof directory, "%s/%d", top, (int)i);
        CHECK(mkdir(directory, 0755) == 0, "%s: mkdir %s", cases[i].what, directory);
        for (level = 0; level < cases[i].levels; ++level) {
            const size_t used = strlen(directory);
            snprintf(directory + used, sizeof directory - used, "/%s", cases[i].directory);
            CHECK(mkdir(directory, 0755) == 0, "%s: mkdir %s", cases[i].what, directory);
        }
        snprintf(file, sizeof file, "%s/libodd.so", directory);
        if (!copy_file(LIVES_DIR "/libzembrix_hook_life_a.so", file) || chdir(directory) != 0) {
            CHECK(0, "%s: no copy at %s", cases[i].what, file);
            continue;
        }
        module = dlopen("./libodd.so", RTLD_NOW);
        CHECK(module != NULL, "%s: %s", cases[i].what, dlerror());
        if (cases[i].removed) CHECK(unlink(file) == 0, "%s: not removed", cases[i].what);
        if (module) {
            check_relative(module, file);
            dlclose(module);
        }
        if (!cases[i].removed) unlink(file);
        for (level = 0; level <= cases[i].levels; ++level) {
            rmdir(directory);
            *strrchr(directory, '/') = '\0';
        }
    }
    rmdir(top);
    CHECK(chdir(here) == 0, "back to %s", here);
}

/* The program itself, started by a bare name (which dladdr gives as its
 * file): named by its absolute path. */
static void check_program(const char *program) {
    char file[PATH_MAX];
    if (!realpath("/proc/self/exe", file)) {
        SKIP("no /proc/self/exe");
        return;
    }
    CHECK(strchr(program, '/') == NULL, "started as %s, not by a bare name", program);
    check_names("the program, started by a bare name", zembrix_hook_place((const char *)(uintptr_t)&check_program + 1),
                file);
}

#ifdef ZEMBRIX_LOCATED
/* A module holding the hooks' implementation, its table capped at one
 * place: the blocks it made, one at its place and one at the full table's,
 * outlive it, and what they name is read after it is gone. */
static void check_holder_unloaded(void) {
    const char *const file = LIVES_DIR "/libzembrix_hook_holder.so";
    void (*allocate)(void **first, void **second);
    char *blocks[2] = {NULL, NULL};
    zbx_block_header headers[2];
    void *module = dlopen(file, RTLD_NOW);
    int i;
    CHECK(module != NULL, "%s: %s", file, dlerror());
    if (!module) return;
    allocate = (void (*)(void **, void **))(uintptr_t)dlsym(module, "holder_allocate");
    CHECK(allocate != NULL, "no holder_allocate");
    if (allocate) allocate((void **)&blocks[0], (void **)&blocks[1]);
    dlclose(module);
    if ((module = dlopen(file, RTLD_NOW | RTLD_NOLOAD)) != NULL) {
        dlclose(module);
        SKIP("%s stays loaded after dlclose", file);
    } else if (blocks[0] && blocks[1]) {
        for (i = 0; i < 2; ++i) memcpy(&headers[i], blocks[i] - ZEMBRIX_HEADER_SIZE, sizeof headers[i]);
        printf("held past the unload: %s; %s\n", headers[0].file, headers[1].file);
        CHECK(strstr(headers[0].file, "libzembrix_hook_holder.so: holder_allocate+0x") == headers[0].file,
              "the first block names %s", headers[0].file);
        CHECK(strcmp(headers[1].file, "(zembrix hooks: place table full)") == 0, "the second block names %s",
              headers[1].file);
    }
    for (i = 0; i < 2; ++i)
        if (blocks[i]) xz_free(blocks[i], __FILE__, __LINE__);
    /* Its fork handlers went with it: a fork now runs none of its code. */
    {
        int status = 0;
        const pid_t child = fork();
        if (child == 0) _exit(0);
        CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "a fork after the holder was unloaded: status %#x", status);
    }
}
#endif

static void check_library_path(void) {
    char file[PATH_MAX];
    const char *directory = getenv("LD_LIBRARY_PATH");
    void *module = dlopen("libzembrix_hook_life_b.so", RTLD_NOW);
    CHECK(directory && directory[0] != '/', "run with a relative LD_LIBRARY_PATH, not %s",
          directory ? directory : "(unset)");
    CHECK(module != NULL, "libzembrix_hook_life_b.so: %s", dlerror());
    if (!module || !directory) return;
    snprintf(file, sizeof file, "%s/libzembrix_hook_life_b.so", directory);
    CHECK(realpath(file, file) != NULL, "no real path for %s", file);
    check_relative(module, file);
    dlclose(module);
}

/* Linked at LIFE_HIGH_BASE: ADDR is as linked (what nm and addr2line
 * read), OFF the distance from the module's first byte or its symbol. The
 * first module may be mapped where it was linked (no bias); the second,
 * linked at the same base, cannot be. */
static void check_linked_high(void *module, const char *file) {
    const uintptr_t linked_base = LIFE_HIGH_BASE;
    struct parts parts;
    char function[256] = "";
    const unsigned long long linked = nm_address(file, "life_allocate");
    const uintptr_t start = (uintptr_t)dlsym(module, "life_allocate");
    CHECK(start != 0, "%s: no life_allocate", file);
    CHECK(linked > linked_base, "nm says life_allocate is at %#llx, not above %#jx", linked, (uintmax_t)linked_base);
    if (!start) return;
    printf("linked at %#jx, mapped at %#jx\n", (uintmax_t)linked_base, (uintmax_t)map_start(module));

    take_apart(place_of(module, "life_allocate"), &parts);
    check_names("linked high", recorded ? recorded : "", file);
    CHECK(parts.offset == recorded_address - 1 - start, "linked high: offset %#llx, not %#jx", parts.offset,
          (uintmax_t)(recorded_address - 1 - start));
    CHECK(parts.address == recorded_address - 1 - (start - linked), "linked high: ADDR %#llx, not %#jx",
          parts.address, (uintmax_t)(recorded_address - 1 - (start - linked)));
    CHECK(addr2line_function(file, parts.address, function, sizeof function) &&
              strcmp(function, "life_allocate") == 0,
          "linked high: addr2line names %s at ADDR, not life_allocate", function);

    take_apart(place_of(module, "life_via_hidden"), &parts);
    check_names("linked high, no symbol", recorded ? recorded : "", file);
    CHECK(parts.symbol[0] == '\0', "linked high: a symbol is named where none is exported: %s", recorded);
    CHECK(parts.offset == parts.address - linked_base, "linked high, no symbol: offset %#llx, not ADDR less %#jx",
          parts.offset, (uintmax_t)linked_base);
    CHECK(addr2line_function(file, parts.address, function, sizeof function) && strcmp(function, "life_hidden") == 0,
          "linked high: addr2line names %s at ADDR, not life_hidden", function);
}

static void check_linked_highs(void) {
    const char *const files[] = {LIVES_DIR "/libzembrix_hook_life_high.so", LIVES_DIR "/libzembrix_hook_life_twin.so"};
    void *modules[2];
    size_t i;
    for (i = 0; i < 2; ++i) {
        modules[i] = dlopen(files[i], RTLD_NOW);
        CHECK(modules[i] != NULL, "%s: %s", files[i], dlerror());
        if (modules[i]) check_linked_high(modules[i], files[i]);
    }
    for (i = 0; i < 2; ++i)
        if (modules[i]) dlclose(modules[i]);
}

#ifdef ZEMBRIX_LOCATED
/* A stack through a module unloaded, another mapped at its address: the
 * stack's text is made again, its frame 0 naming the new module, and the
 * old text still reads as it did. */
static void check_stack_replaced(void) {
    const char *const lives[] = {LIVES_DIR "/libzembrix_hook_life_a.so", LIVES_DIR "/libzembrix_hook_life_b.so"};
    const char *stack = "";
    char old_text[16384] = "";
    const char *old_stack = NULL;
    uintptr_t old_base = 0;
    int round, i;
    volatile int rounds = 2, calls; /* loops the compiler keeps: one call site */
    void *module = NULL;
    (void)zembrix_hook_stack_depth(16);
    /* One call site for both modules: the stacks' words are the same. */
    for (round = 0; round < rounds; ++round) {
        if (module) dlclose(module);
        module = dlopen(lives[round], RTLD_NOW);
        CHECK(module != NULL, "%s: %s", lives[round], dlerror());
        if (!module) break;
        if (round == 1 && map_start(module) != old_base) {
            SKIP("%s was not mapped where %s was", lives[1], lives[0]);
            break;
        }
        calls = round ? kRecheck + 1 : 1;
        for (i = 0; i < calls; ++i) stack = hooked_place(module);
        printf("stack through %s: %s\n", lives[round], stack);
        CHECK(strstr(stack, "] <- ") && strstr(stack, lives[round]) && !strstr(stack, lives[1 - round]),
              "the stack does not name %s alone: %s", lives[round], stack);
        if (round == 0) {
            old_stack = stack;
            snprintf(old_text, sizeof old_text, "%s", stack);
            old_base = map_start(module);
        }
    }
    CHECK(!old_stack || strcmp(old_stack, old_text) == 0, "the old stack's text changed: %s", old_stack);
    if (module) dlclose(module);
    (void)zembrix_hook_stack_depth(1);
}
#endif

#if defined(ZEMBRIX_LOCATED) && defined(FRAMED_MODULES)
typedef void *(*framed_fn)(allocate_fn allocate, size_t size);

/* The stack of a block from `call` (framed_allocate) through the hooks:
 * one call site for both modules, so that the program's frames are the
 * same through each. */
__attribute__((noinline)) static const char *framed_stack(framed_fn call) {
    zbx_block_header header;
    char *block = (char *)call(zembrix_hook_malloc, 8);
    if (!block) return "";
    memcpy(&header, block - ZEMBRIX_HEADER_SIZE, sizeof header);
    zembrix_hook_free(block);
    return header.file;
}

/* A stack through a module replaced by one whose call returns to the same
 * address from a frame of another size: past the module's frame, the
 * program's callers, as through the first module; on the first call after
 * the replacement, before the hooks' next reading of the loader's count,
 * and after. */
static void check_stack_same_return(void) {
    static const char separator[] = "] <- ";
    const char *const files[] = {LIVES_DIR "/libzembrix_hook_framed_a.so", LIVES_DIR "/libzembrix_hook_framed_b.so"};
    char callers[16384] = "", program[PATH_MAX];
    const ssize_t program_length = readlink("/proc/self/exe", program, sizeof program - 1);
    uintptr_t old_base = 0;
    int round, i;
    volatile int rounds = 2, calls; /* loops the compiler keeps: one call site */
    void *module = NULL;
    CHECK(program_length > 0, "no path for the program");
    if (program_length <= 0) return;
    program[program_length] = '\0';
    (void)zembrix_hook_stack_depth(16);
    for (round = 0; round < rounds; ++round) {
        framed_fn call;
        if (module) dlclose(module);
        module = dlopen(files[round], RTLD_NOW);
        CHECK(module != NULL, "%s: %s", files[round], dlerror());
        if (!module) break;
        if (round == 1 && map_start(module) != old_base) {
            SKIP("%s was not mapped where %s was", files[1], files[0]);
            break;
        }
        old_base = map_start(module);
        call = (framed_fn)(uintptr_t)dlsym(module, "framed_allocate");
        CHECK(call != NULL, "%s: no framed_allocate", files[round]);
        if (!call) break;
        calls = round ? kRecheck + 1 : 1;
        for (i = 0; i < calls; ++i) {
            const char *const stack = framed_stack(call), *const past = strstr(stack, separator);
            const char *const caller = past ? past + sizeof separator - 1 : "";
            const char *const caller_end = strstr(caller, separator);
            const char *const in_program = strstr(caller, program);
            const char *const function = strstr(stack, ": framed_allocate+0x");
            if (i == 0 || i == calls - 1) printf("stack through %s, call %d: %s\n", files[round], i + 1, stack);
            /* Frame 0 may name the unloaded module until the hooks read the
             * loader's count again (within kRecheck calls); the frames past
             * it never may be wrong. */
            if (i == calls - 1)
                CHECK(strncmp(stack, base_name(files[round]), strlen(base_name(files[round]))) == 0 && function &&
                          (!past || function < past),
                      "frame 0 is not %s's framed_allocate: %s", files[round], stack);
            if (round == 0) {
                CHECK(in_program && (!caller_end || in_program < caller_end),
                      "the frame past framed_allocate is not the program's (%s): %s", program, stack);
                snprintf(callers, sizeof callers, "%s", caller);
            } else {
                CHECK(caller[0] && strcmp(caller, callers) == 0,
                      "call %d through the replacing module: past its frame, not the program's callers\n  %s\n  "
                      "as through the first: %s",
                      i + 1, caller, callers);
            }
        }
    }
    if (module) dlclose(module);
    (void)zembrix_hook_stack_depth(1);
}
#endif

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "ld-library-path") == 0) {
        check_library_path();
    } else if (argc > 1 && strcmp(argv[1], "bare-name") == 0) {
        /* Started again as "zembrix-hooks-program", with no directory. */
        char *const again[] = {"zembrix-hooks-program", "program", NULL};
        execv("/proc/self/exe", again);
        SKIP("the program could not be started again");
    } else if (argc > 1 && strcmp(argv[1], "program") == 0) {
        check_program(argv[0]);
    } else if (argc > 1 && strcmp(argv[1], "holder") == 0) {
#ifdef ZEMBRIX_LOCATED
        check_holder_unloaded();
#else
        SKIP("the plain library gives no places");
#endif
    } else {
        check_unloaded_and_replaced();
        check_dot_slash();
        check_linked_highs();
        check_odd_paths();
#ifdef ZEMBRIX_LOCATED
        check_stack_replaced();
#endif
#if defined(ZEMBRIX_LOCATED) && defined(FRAMED_MODULES)
        check_stack_same_return();
#endif
    }
    CHECK(ZembrixCheckAndFree() == 0, "blocks left");
    printf("%s: %d failed checks, %d skipped\n", argv[0], failures, skipped);
    return failures ? 1 : skipped ? 77 : 0;
}

/*
 * lua_client.c - a real program as the workload: the Lua 5.4 interpreter
 * with every allocation it makes going through the contender, by way of the
 * allocator function lua_newstate takes. One source for every contender,
 * chosen when it is compiled:
 *
 *   CLIENT_LIBC   the C library's malloc, realloc and free; also the build
 *                 that runs under LeakSanitizer
 *   CLIENT_BARE   ZembrixBare
 *   CLIENT_SITE   ZembrixSite, every call naming its place
 *   CLIENT_HOOKS  ZembrixSite through zembrix/hooks.h's zembrix_hook_lua_alloc,
 *                 handed to lua_newstate itself, so that each block is placed
 *                 in the interpreter (its stack: ZEMBRIX_STACK_DEPTH); the
 *                 calls are not counted (calls=0), tools/bench-stacks.sh
 *                 compares CPU times
 *
 * usage: lua_client [SCALE]
 *
 * Runs an allocation-heavy script (trees of tables built and dropped, string
 * building, closures, a growing and shrinking table of records) SCALE times
 * (default 1), closes the interpreter, and prints one line of key=value
 * figures: the CPU time of the script and how many allocator calls it made.
 * The Zembrix builds end with ZembrixCheckAndFree, which must find nothing.
 */
#define _GNU_SOURCE
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#if defined(CLIENT_HOOKS)
#define ZEMBRIX_HOOKS_NO_COUNTDOWN
#define ZEMBRIX_HOOKS_IMPLEMENTATION
#include <zembrix/hooks.h>
#define BUILD "hooks"
#elif defined(CLIENT_BARE) || defined(CLIENT_SITE)
#include <zembrix.h>
#if defined(CLIENT_SITE)
#define ALLOC(n) xz_malloc((n), __FILE__, __LINE__)
#define RESIZE(p, n) xz_realloc((p), (n), __FILE__, __LINE__)
#define RELEASE(p) xz_free((p), __FILE__, __LINE__)
#define BUILD "site"
#else
#define ALLOC(n) xz_malloc(n)
#define RESIZE(p, n) xz_realloc((p), (n))
#define RELEASE(p) xz_free(p)
#define BUILD "bare"
#endif
#elif defined(CLIENT_LIBC)
#define ALLOC(n) malloc(n)
#define RESIZE(p, n) realloc((p), (n))
#define RELEASE(p) free(p)
#define BUILD "libc"
#else
#error "choose a contender: CLIENT_LIBC, CLIENT_BARE, CLIENT_SITE or CLIENT_HOOKS"
#endif

static const char kScript[] =
    "local scale = ...\n"
    "local function tree(depth)\n"
    "  if depth == 0 then return {} end\n"
    "  return { tree(depth - 1), tree(depth - 1) }\n"
    "end\n"
    "local function count(t)\n"
    "  if t[1] then return 1 + count(t[1]) + count(t[2]) end\n"
    "  return 1\n"
    "end\n"
    "local total = 0\n"
    "local keep = tree(14)\n"  /* a long-lived heap of 32,767 tables */
    "for round = 1, 20 * scale do\n"
    "  total = total + count(tree(12))\n"
    "  local parts = {}\n"
    "  for i = 1, 2000 do parts[#parts + 1] = tostring(i * round) .. ':' .. string.rep('x', i % 40) end\n"
    "  local text = table.concat(parts, ',')\n"
    "  total = total + #text\n"
    "  local records = {}\n"
    "  for i = 1, 3000 do\n"
    "    local k = i * 7 % 3001\n"
    "    records[k] = { id = k, name = 'n' .. k, tags = { k, k + 1 }, f = function() return k end }\n"
    "  end\n"
    "  for i = 1, 3000, 2 do records[i] = nil end\n"
    "  for _, r in pairs(records) do total = total + r.f() end\n"
    "end\n"
    "return total + count(keep)\n";

static long g_calls;

#if defined(CLIENT_HOOKS)
#define client_alloc zembrix_hook_lua_alloc
#else
static void *client_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    (void)osize;
    ++g_calls;
    if (nsize == 0) {
        if (ptr) RELEASE(ptr);
        return NULL;
    }
    return ptr ? RESIZE(ptr, nsize) : ALLOC(nsize);
}
#endif

static double cpu_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char **argv) {
    const long scale = argc > 1 ? strtol(argv[1], NULL, 10) : 1;
    lua_State *L = lua_newstate(client_alloc, NULL);
    if (!L) {
        fprintf(stderr, "lua_client: cannot create the interpreter\n");
        return 1;
    }
    luaL_openlibs(L);
    if (luaL_loadbuffer(L, kScript, sizeof kScript - 1, "client") != LUA_OK) {
        fprintf(stderr, "lua_client: %s\n", lua_tostring(L, -1));
        return 1;
    }
    lua_pushinteger(L, scale);
    const long before = g_calls;
    const double start = cpu_ns();
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        fprintf(stderr, "lua_client: %s\n", lua_tostring(L, -1));
        return 1;
    }
    const double cpu = cpu_ns() - start;
    const long calls = g_calls - before;
    const long long result = (long long)lua_tointeger(L, -1);
    lua_close(L);

    long leaked = 0;
#if defined(CLIENT_BARE) || defined(CLIENT_SITE) || defined(CLIENT_HOOKS)
    leaked = ZembrixCheckAndFree();
#endif
    printf("build=%s scale=%ld result=%lld calls=%ld cpu_ms=%.1f cpu_ns_per_call=%.1f leaked=%ld\n", BUILD, scale,
           result, calls, cpu * 1e-6, calls ? cpu / (double)calls : 0.0, leaked);
    return leaked == 0 ? 0 : 1;
}

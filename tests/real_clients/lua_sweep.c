/* Lua 5.4 under the fault sweep: a state made with lua_newstate over an
 * allocator on Zembrix, its standard libraries opened and a small script
 * run inside a protected call, the state closed; every allocation failing
 * in turn. */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "hooked_verdict.h"

/* Lua's own type takes the hook as it is. */
static const lua_Alloc kHook = zembrix_hook_lua_alloc;

TRACKED void *tracked_lua_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
    void *moved;
    if (block && !let_go(block)) ++tracker.refused;
    moved = kHook(ud, block, old_size, new_size);
    if (new_size != 0 && (moved || block)) hold(moved ? moved : block);
    return moved;
}

static const char *const kTracking[] = {"tracked_lua_alloc", NULL};

static const char kScript[] =
    "local words = {}\n"
    "for w in ('a leak hides where tests never go'):gmatch('%a+') do words[#words + 1] = w:upper() end\n"
    "local seen = setmetatable({}, { __index = function() return 0 end })\n"
    "for _, w in ipairs(words) do seen[w] = seen[w] + 1 end\n"
    "local co = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)\n"
    "local sum = co() + co() + co()\n"
    "return string.format('%s %d %d', table.concat(words, ','), sum, seen.WHERE)\n";

/* Everything that can raise a memory error runs here, inside lua_pcall: an
 * error outside one would end the process through the panic function. */
static int open_and_run(lua_State *L) {
    luaL_openlibs(L);
    if (luaL_loadstring(L, kScript) != LUA_OK) return lua_error(L);
    lua_call(L, 0, 1);
    return 1;
}

static void session(void *ctx) {
    const int plant = *(const int *)ctx; /* leave a second state open when the script ran */
    lua_State *L;
    int rc;
    L = lua_newstate(tracked_lua_alloc, NULL);
    if (!L) {
        ++tracker.told;
        return;
    }
    lua_pushcfunction(L, open_and_run);  /* a light C function: nothing allocated */
    rc = lua_pcall(L, 0, 1, 0);
    tracker.told += rc == LUA_ERRMEM;
    lua_close(L);
    if (rc == LUA_OK && plant) (void)lua_newstate(tracked_lua_alloc, NULL);
}

int main(void) {
    static const int clean = 0, planted = 1;
    int failed;
    track_through(kTracking);
    failed = hooked_verdict("lua", session, (void *)&clean, 20000, "liblua5.4.so.0", NULL);
    failed |= hooked_verdict("lua", session, (void *)&planted, 20000, "liblua5.4.so.0", "File: liblua5.4.so.0");
    return failed;
}

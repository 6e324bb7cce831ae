/* Lua 5.4 under the fault sweep: a state made with lua_newstate over an
 * allocator on Zembrix, its standard libraries opened and a small script
 * run inside a protected call, the state closed; every allocation failing
 * in turn. */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#define ZEMBRIX_FAULTS_IMPLEMENTATION
#include "sweep_verdict.h"

static void *allocate(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    (void)osize;
    if (nsize == 0) {
        XZ_FREE(ptr);
        return NULL;
    }
    return XZ_REALLOC(ptr, nsize);
}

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
    lua_State *L;
    (void)ctx;
    ++sweep_runs;
    L = lua_newstate(allocate, NULL);
    if (!L) {
        ++sweep_told;
        return;
    }
    lua_pushcfunction(L, open_and_run);  /* a light C function: nothing allocated */
    sweep_told += lua_pcall(L, 0, 1, 0) == LUA_ERRMEM;
    lua_close(L);
}

int main(void) { return sweep_verdict("lua", session, NULL, 20000, 0); }

// The framework's entry points: its version and the opener of the module "love", which also
// makes "love.boot" and the submodules requirable.
#include "framework/love.hpp"

#include "framework/modules.hpp"

#ifndef TREL_LOVE_VERSION
#error "TREL_LOVE_VERSION names the version this build of the framework reports"
#endif

namespace trel::love {

void set_functions(lua_State *L, const luaL_Reg *fns) {
    for (; fns->name; ++fns) {
        lua_pushcfunction(L, fns->func);
        lua_setfield(L, -2, fns->name);
    }
}

namespace {

int get_version(lua_State *L) {
    lua_pushinteger(L, 0);
    lua_pushinteger(L, 10);
    lua_pushinteger(L, 2);
    return 3;
}

// Loads an embedded chunk and calls it with the first `args` upvalues (the module table
// first); returns its results.
void run_chunk(lua_State *L, const char *text, const char *chunkname, int args, int results) {
    if (luaL_loadbuffer(L, text, std::char_traits<char>::length(text), chunkname) != 0)
        lua_error(L);
    for (int i = 1; i <= args; ++i)
        lua_pushvalue(L, lua_upvalueindex(i));
    lua_call(L, args, results);
}

// package.preload["love.boot"]: returns the boot function.
int open_boot(lua_State *L) {
    run_chunk(L, kLua_boot, "=[love \"boot.lua\"]", 1, 1);
    return 1;
}

// Upvalues: the module table and the main loop's wait for the next refresh.
int open_lua_half(lua_State *L) {
    run_chunk(L, kLua_love, "=[love \"love.lua\"]", 2, 0);
    return 0;
}

} // namespace

} // namespace trel::love

using namespace trel::love;

extern "C" const char *love_version(void) {
    return TREL_LOVE_VERSION;
}

extern "C" int luaopen_love(lua_State *L) {
    lua_newtable(L);
    const int love = lua_gettop(L);
    lua_pushstring(L, love_version());
    lua_setfield(L, love, "_version");
    lua_pushinteger(L, 0);
    lua_setfield(L, love, "_version_major");
    lua_pushinteger(L, 10);
    lua_setfield(L, love, "_version_minor");
    lua_pushinteger(L, 2);
    lua_setfield(L, love, "_version_revision");
    lua_pushcfunction(L, get_version);
    lua_setfield(L, love, "getVersion");
    lua_pushstring(L, kOperatingSystem);
    lua_setfield(L, love, "_os");
    lua_pushvalue(L, love);
    lua_setfield(L, LUA_GLOBALSINDEX, "love"); // games reach the framework as the global `love`

    open_timer(L); // the module, then the wait for the next refresh
    lua_insert(L, -2);
    lua_setfield(L, love, "timer");
    const int waitForRefresh = lua_gettop(L);
    open_event(L);
    lua_setfield(L, love, "event");
    open_filesystem(L);
    lua_setfield(L, love, "filesystem");
    open_system(L);
    lua_setfield(L, love, "system");

    lua_pushvalue(L, love);
    lua_pushvalue(L, waitForRefresh);
    lua_pushcclosure(L, open_lua_half, 2);
    lua_call(L, 0, 0);

    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    lua_getfield(L, -1, "preload");
    lua_pushvalue(L, love);
    lua_pushcclosure(L, open_boot, 1);
    lua_setfield(L, -2, "love.boot");
    lua_settop(L, love);
    return 1;
}

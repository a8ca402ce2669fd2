// The trel_ffi module as a game sees it: every request type and error code of the list reads as
// a number of the module's namespace.
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "api/trel_codes.hpp"
#include "host/ffi_module.hpp"

namespace {

TEST(FfiModule, EveryCodeReadsAsAConstant) {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, trel::host::open_ffi_module);
    lua_setfield(L, -2, "trel_ffi");
    lua_settop(L, 0);
    for (const trel::codes::Entry &e : trel::codes::entries) {
        std::string code = "return require(\"trel_ffi\")." + trel::codes::script_name(e);
        ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0) << lua_tostring(L, -1);
        if (lua_pcall(L, 0, 1, 0) != 0) {
            ADD_FAILURE() << code << ": " << lua_tostring(L, -1);
        } else {
            EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER) << code;
            EXPECT_EQ(lua_tointeger(L, -1), e.number) << code;
        }
        lua_settop(L, 0);
    }
    lua_close(L);
}

} // namespace

#include "host/exit_status.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/validation/validation_layer.hpp"

namespace trel::host {

namespace {

// os.exit([status [, close]]) as the engine reads its status (true: success, false: failure,
// a number as it is, none: success); then the engine's own os.exit (upvalue 1).
int exit_with_checked_status(lua_State *L) {
    int status = EXIT_SUCCESS;
    if (lua_type(L, 1) == LUA_TBOOLEAN)
        status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    else
        status = static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
    const int ends = platform::validation::exit_status(status);
    lua_settop(L, std::max(lua_gettop(L), 1));
    lua_pushinteger(L, ends);
    lua_replace(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

} // namespace

void check_exit_status_of_scripts(lua_State *L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "os");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "exit");
        if (lua_isfunction(L, -1)) {
            lua_pushcclosure(L, exit_with_checked_status, 1);
            lua_setfield(L, -2, "exit");
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

} // namespace trel::host

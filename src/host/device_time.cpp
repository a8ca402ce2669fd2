#include "host/device_time.hpp"

#include <cmath>

#include "platform/clock/device_clock.hpp"

namespace trel::host {

namespace {

double device_seconds() {
    return std::floor(platform::device_clock().now());
}

// Calls the engine's function (upvalue 1) with the arguments on the stack, answering its
// results.
int call_engine(lua_State *L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int device_os_time(lua_State *L) {
    if (!lua_isnoneornil(L, 1))
        return call_engine(L);
    lua_pushnumber(L, device_seconds());
    return 1;
}

int device_os_date(lua_State *L) {
    if (lua_isnoneornil(L, 2)) {
        lua_settop(L, 1); // the format, or nil for the engine's default
        lua_pushnumber(L, device_seconds());
    }
    return call_engine(L);
}

void wrap(lua_State *L, const char *name, lua_CFunction wrapper) {
    lua_getfield(L, -1, name);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, -2, name);
}

} // namespace

void use_device_clock_in_os(lua_State *L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "os");
    if (lua_istable(L, -1)) {
        wrap(L, "time", device_os_time);
        wrap(L, "date", device_os_date);
    }
    lua_pop(L, 1);
}

} // namespace trel::host

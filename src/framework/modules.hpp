// The modules of the stand-in, each pushed as a new table.
#pragma once

#include <exception>
#include <string>

#include <lua.hpp>

namespace trel::love {

// What love.system.getOS and love._os say: the sandbox device's system.
inline constexpr const char *kOperatingSystem = "iOS";

// The Lua halves of the framework, embedded at build time.
extern const char *const kLua_love; // module functions written in Lua: event queue, run, require
extern const char *const kLua_boot; // the chunk that "love.boot" returns the boot function of

// Pushes the module table, then the function the main loop calls after love.draw to wait for
// the display's next refresh (a frame's present), which is not the game's to call.
void open_timer(lua_State *L);
void open_event(lua_State *L);
void open_filesystem(lua_State *L);
void open_system(lua_State *L);

// Sets the functions of `fns` (null-terminated) on the table on the top of the stack.
void set_functions(lua_State *L, const luaL_Reg *fns);

// Runs `body` (which returns the number of results) and turns a C++ exception into a Lua
// error, raised once the exception is gone. Only std::exception is caught: a Lua error
// unwinding through here must pass untouched.
template <class Body> int guarded(lua_State *L, Body &&body) {
    std::string message;
    try {
        return body();
    } catch (const std::exception &e) {
        message = e.what();
    }
    lua_pushlstring(L, message.data(), message.size());
    message = std::string();
    return lua_error(L);
}

} // namespace trel::love

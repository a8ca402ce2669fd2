// love.event, native half: the pump that runs the work the platform queued for the main
// thread. The event queue itself is Lua (love.lua).
#include "framework/modules.hpp"
#include "platform/core/dispatch.hpp"

namespace trel::love {

namespace {

// Runs every task queued on the main queue before the call; returns how many ran.
int pump(lua_State *L) {
    return guarded(L, [L] {
        lua_pushinteger(L, static_cast<lua_Integer>(platform::main_queue().drain()));
        return 1;
    });
}

} // namespace

void open_event(lua_State *L) {
    const luaL_Reg fns[] = {{"pump", pump}, {nullptr, nullptr}};
    lua_newtable(L);
    set_functions(L, fns);
}

} // namespace trel::love

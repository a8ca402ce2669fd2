// love.event, native half: the pump, which a windowed framework uses to take the system's
// input events into the queue. Headless, there are none. The event queue itself is Lua
// (love.lua).
//
// The pump knows nothing of the platform's main queue: the host wraps it, for this framework
// and any other, so that each call runs the main-queue work first.
#include "framework/modules.hpp"

namespace trel::love {

namespace {

int pump(lua_State *) {
    return 0;
}

} // namespace

void open_event(lua_State *L) {
    const luaL_Reg fns[] = {{"pump", pump}, {nullptr, nullptr}};
    lua_newtable(L);
    set_functions(L, fns);
}

} // namespace trel::love

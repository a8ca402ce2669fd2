// love.system: the name of the operating system the game runs on, which is the device's: the
// stand-in runs games only on the sandbox device, an iPad, whatever the desktop under it.
#include "framework/modules.hpp"

namespace trel::love {

namespace {

int get_os(lua_State *L) {
    lua_pushstring(L, kOperatingSystem);
    return 1;
}

} // namespace

void open_system(lua_State *L) {
    const luaL_Reg fns[] = {{"getOS", get_os}, {nullptr, nullptr}};
    lua_newtable(L);
    set_functions(L, fns);
}

} // namespace trel::love

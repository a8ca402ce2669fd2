// A shared library with both entry points of a framework and a script engine of its own
// (here only the engine's state constructor): a framework library that the host must refuse,
// since its module opener would run a second copy of the engine on the host's states.
#define EXPORTED extern "C" __attribute__((visibility("default")))

struct lua_State;

EXPORTED const char *love_version(void) {
    return "0.10.2";
}

EXPORTED int luaopen_love(lua_State *) {
    return 0;
}

EXPORTED lua_State *luaL_newstate(void) {
    return nullptr;
}

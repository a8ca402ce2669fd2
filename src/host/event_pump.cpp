#include "host/event_pump.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "platform/application/app_name.hpp"
#include "platform/backend/crash_modules.hpp"
#include "platform/core/dispatch.hpp"
#include "platform/validation/validation_layer.hpp"

namespace trel::host {

namespace {

// How long one frame's pump may spend running the main queue's work. A frame in which a
// thousand requests end together would otherwise run all their completions at once (tens of
// milliseconds); past the budget the rest waits, in order, for the next frames.
constexpr auto kDrainBudget = std::chrono::milliseconds(4);

// love.event.pump as the host installs it: the work queued on the main queue before the
// call, then the framework's own pump (upvalue 1) with this call's arguments and results.
// Each call begins a frame, which the validation layer counts and after which the crash
// reporter's table of loaded modules is up to date.
int drained_pump(lua_State *L) {
    platform::validation::frame();
    // A module the game loaded (ffi.load) is named in a crash report from the next frame on.
    platform::refresh_crash_modules();
    std::string failure;
    bool failed = false;
    try {
        platform::main_queue().drain(kDrainBudget);
    } catch (const std::exception &e) { // only ours: a Lua error must pass untouched
        failure = e.what();
        failed = true;
    }
    if (failed) {
        lua_pushlstring(L, failure.data(), failure.size());
        failure = std::string();
        return lua_error(L);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// love.filesystem.setIdentity as the host installs it: the framework's own (upvalue 1) with
// this call's arguments and results, then the identity it took handed to the application,
// whose prompts name the game by it when the bundle gives no name. A call that raises changes
// nothing; one whose first result is false took no identity.
int told_set_identity(lua_State *L) {
    const int given = lua_gettop(L);
    std::string identity;
    const bool named = given >= 1 && lua_type(L, 1) == LUA_TSTRING;
    if (named) {
        std::size_t length = 0;
        const char *text = lua_tolstring(L, 1, &length);
        identity.assign(text, length);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, given, LUA_MULTRET);
    const bool refused =
        lua_gettop(L) >= 1 && lua_type(L, 1) == LUA_TBOOLEAN && !lua_toboolean(L, 1);
    if (named && !refused)
        platform::set_application_identity(std::move(identity));
    return lua_gettop(L);
}

// The functions of the framework's modules that the host wraps, each once.
struct Wrapped {
    const char *module;
    const char *field;
    lua_CFunction wrapper;
};
constexpr Wrapped kWrapped[] = {
    {"love.event", "pump", drained_pump},
    {"love.filesystem", "setIdentity", told_set_identity},
};
constexpr int kWrappedCount = static_cast<int>(sizeof kWrapped / sizeof kWrapped[0]);

// Wraps the field of the table at `index` that kWrapped[which] names, unless it is wrapped
// already or no function.
void wrap_field(lua_State *L, int index, int which) {
    if (!lua_istable(L, index))
        return;
    if (index < 0)
        index = lua_gettop(L) + index + 1;
    const Wrapped &w = kWrapped[which];
    lua_getfield(L, index, w.field);
    if (lua_isfunction(L, -1) && lua_tocfunction(L, -1) != w.wrapper) {
        lua_pushcclosure(L, w.wrapper, 1);
        lua_setfield(L, index, w.field);
    } else {
        lua_pop(L, 1);
    }
}

void wrap_loaded_module(lua_State *L, int which) {
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, kWrapped[which].module);
    wrap_field(L, -1, which);
    lua_pop(L, 2);
}

// The loader of a wrapped module that require gets: the framework's own loader (upvalue 1),
// then the field of the module it gave wrapped (upvalue 2: which of kWrapped). A loader that
// answers nothing but stores its module in package.loaded itself is served too.
int wrapping_loader(lua_State *L) {
    const int which = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    if (lua_istable(L, -1))
        wrap_field(L, -1, which);
    else
        wrap_loaded_module(L, which);
    return 1;
}

// package.loaders[1]: for a module of kWrapped, asks the other searchers of package.loaders
// (upvalue 1) in their order, as require would, and answers the first loader found, wrapped.
// For any other name, and when none finds the module, it answers nothing and require goes on
// with the other searchers, which then say why.
int module_searcher(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    int which = 0;
    while (which < kWrappedCount && std::strcmp(name, kWrapped[which].module) != 0)
        ++which;
    if (which == kWrappedCount)
        return 0;
    for (int i = 1;; ++i) {
        lua_rawgeti(L, lua_upvalueindex(1), i);
        if (lua_isnil(L, -1))
            return 0;
        if (lua_tocfunction(L, -1) == module_searcher) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
        if (lua_isfunction(L, -1)) {
            lua_pushinteger(L, which);
            lua_pushcclosure(L, wrapping_loader, 2);
            return 1;
        }
        lua_pop(L, 1);
    }
}

bool has_module_searcher(lua_State *L, int loaders) {
    for (int i = 1;; ++i) {
        lua_rawgeti(L, loaders, i);
        bool end = lua_isnil(L, -1);
        bool ours = lua_tocfunction(L, -1) == module_searcher;
        lua_pop(L, 1);
        if (end || ours)
            return ours;
    }
}

} // namespace

void drain_main_queue_in_event_pump(lua_State *L) {
    // The modules the framework made already, as fields of "love" and as loaded modules.
    for (int which = 0; which < kWrappedCount; ++which) {
        const char *inLove = kWrapped[which].module + std::strlen("love.");
        lua_getfield(L, -1, inLove);
        wrap_field(L, -1, which);
        lua_pop(L, 1);
        wrap_loaded_module(L, which);
    }

    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    lua_getfield(L, -1, "loaders");
    const int loaders = lua_gettop(L);
    if (lua_istable(L, loaders) && !has_module_searcher(L, loaders)) {
        for (int i = static_cast<int>(lua_objlen(L, loaders)); i >= 1; --i) {
            lua_rawgeti(L, loaders, i);
            lua_rawseti(L, loaders, i + 1);
        }
        lua_pushvalue(L, loaders);
        lua_pushcclosure(L, module_searcher, 1);
        lua_rawseti(L, loaders, 1);
    }
    lua_pop(L, 2);
}

} // namespace trel::host

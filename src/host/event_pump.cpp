#include "host/event_pump.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "platform/core/dispatch.hpp"
#include "platform/validation/validation_layer.hpp"

namespace trel::host {

namespace {

constexpr const char *kEventModule = "love.event";

// How long one frame's pump may spend running the main queue's work. A frame in which a
// thousand requests end together would otherwise run all their completions at once (tens of
// milliseconds); past the budget the rest waits, in order, for the next frames.
constexpr auto kDrainBudget = std::chrono::milliseconds(4);

// love.event.pump as the host installs it: the work queued on the main queue before the
// call, then the framework's own pump (upvalue 1) with this call's arguments and results.
// Each call begins a frame, which the validation layer counts.
int drained_pump(lua_State *L) {
    platform::validation::frame();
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

// Wraps the field pump of the table at `index`, unless it is wrapped already or no function.
void wrap_pump(lua_State *L, int index) {
    if (!lua_istable(L, index))
        return;
    if (index < 0)
        index = lua_gettop(L) + index + 1;
    lua_getfield(L, index, "pump");
    if (lua_isfunction(L, -1) && lua_tocfunction(L, -1) != drained_pump) {
        lua_pushcclosure(L, drained_pump, 1);
        lua_setfield(L, index, "pump");
    } else {
        lua_pop(L, 1);
    }
}

void wrap_loaded_event_module(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, kEventModule);
    wrap_pump(L, -1);
    lua_pop(L, 2);
}

// The loader of "love.event" that require gets: the framework's own loader (upvalue 1), then
// the pump of the module it gave wrapped. A loader that answers nothing but stores its module
// in package.loaded itself is served too.
int wrapping_loader(lua_State *L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    if (lua_istable(L, -1))
        wrap_pump(L, -1);
    else
        wrap_loaded_event_module(L);
    return 1;
}

// package.loaders[1]: for "love.event", asks the other searchers of package.loaders
// (upvalue 1) in their order, as require would, and answers the first loader found, wrapped.
// For any other name, and when none finds "love.event", it answers nothing and require goes
// on with the other searchers, which then say why.
int event_searcher(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    if (std::strcmp(name, kEventModule) != 0)
        return 0;
    for (int i = 1;; ++i) {
        lua_rawgeti(L, lua_upvalueindex(1), i);
        if (lua_isnil(L, -1))
            return 0;
        if (lua_tocfunction(L, -1) == event_searcher) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
        if (lua_isfunction(L, -1)) {
            lua_pushcclosure(L, wrapping_loader, 1);
            return 1;
        }
        lua_pop(L, 1);
    }
}

bool has_event_searcher(lua_State *L, int loaders) {
    for (int i = 1;; ++i) {
        lua_rawgeti(L, loaders, i);
        bool end = lua_isnil(L, -1);
        bool ours = lua_tocfunction(L, -1) == event_searcher;
        lua_pop(L, 1);
        if (end || ours)
            return ours;
    }
}

} // namespace

void drain_main_queue_in_event_pump(lua_State *L) {
    lua_getfield(L, -1, "event");
    wrap_pump(L, -1);
    lua_pop(L, 1);
    wrap_loaded_event_module(L);

    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    lua_getfield(L, -1, "loaders");
    const int loaders = lua_gettop(L);
    if (lua_istable(L, loaders) && !has_event_searcher(L, loaders)) {
        for (int i = static_cast<int>(lua_objlen(L, loaders)); i >= 1; --i) {
            lua_rawgeti(L, loaders, i);
            lua_rawseti(L, loaders, i + 1);
        }
        lua_pushvalue(L, loaders);
        lua_pushcclosure(L, event_searcher, 1);
        lua_rawseti(L, loaders, 1);
    }
    lua_pop(L, 2);
}

} // namespace trel::host

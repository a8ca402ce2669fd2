// love.timer: a monotonic clock, the frame delta and a rough frames-per-second count.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <new>

#include "framework/modules.hpp"

namespace trel::love {

namespace {

struct Clock {
    double last = 0;     // time of the last step
    double delta = 0;    // seconds between the last two steps
    double fpsSince = 0; // start of the current one-second window
    int framesSince = 0; // steps in that window
    int fps = 0;         // steps counted in the last whole window
};

// CLOCK_MONOTONIC, the clock other processes see too (the start-up benchmark relies on it).
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Clock &clock_of(lua_State *L) {
    return *static_cast<Clock *>(lua_touserdata(L, lua_upvalueindex(1)));
}

int get_time(lua_State *L) {
    lua_pushnumber(L, now());
    return 1;
}

int step(lua_State *L) {
    Clock &c = clock_of(L);
    double t = now();
    c.delta = t - c.last;
    c.last = t;
    ++c.framesSince;
    if (t - c.fpsSince >= 1.0) {
        c.fps = static_cast<int>(std::lround(c.framesSince / (t - c.fpsSince)));
        c.fpsSince = t;
        c.framesSince = 0;
    }
    lua_pushnumber(L, c.delta);
    return 1;
}

int get_delta(lua_State *L) {
    lua_pushnumber(L, clock_of(L).delta);
    return 1;
}

int get_fps(lua_State *L) {
    lua_pushinteger(L, clock_of(L).fps);
    return 1;
}

int sleep(lua_State *L) {
    double seconds = std::min(luaL_checknumber(L, 1), 1e9); // a time_t holds it
    if (seconds > 0) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(seconds);
        ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return 0;
}

} // namespace

void open_timer(lua_State *L) {
    const luaL_Reg fns[] = {{"getTime", get_time}, {"step", step},   {"getDelta", get_delta},
                            {"getFPS", get_fps},   {"sleep", sleep}, {nullptr, nullptr}};
    lua_newtable(L);
    auto *clock = new (lua_newuserdata(L, sizeof(Clock))) Clock{};
    clock->last = clock->fpsSince = now();
    for (const luaL_Reg *f = fns; f->name; ++f) {
        lua_pushvalue(L, -1);
        lua_pushcclosure(L, f->func, 1);
        lua_setfield(L, -3, f->name);
    }
    lua_pop(L, 1);
}

} // namespace trel::love

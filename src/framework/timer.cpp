// love.timer: a monotonic clock, the frame delta and a frames-per-second count; and the wait
// for the display's next refresh that the main loop makes after love.draw, where a framework
// with a window presents the frame with vsync. The refresh rate is the device profile's.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <type_traits>

#include "framework/frame_timer.hpp"
#include "framework/modules.hpp"
#include "platform/device/device.hpp"
#include "platform/device/system_info.hpp"

namespace trel::love {

namespace {

// Read once a process: a restart keeps the display it had.
double device_refresh_hz() {
    static const double hz =
        platform::display_refresh_hz(platform::DeviceProfile(platform::device_folder()));
    return hz;
}

FrameTimer &timer_of(lua_State *L) {
    return *static_cast<FrameTimer *>(lua_touserdata(L, lua_upvalueindex(1)));
}

int get_time(lua_State *L) {
    lua_pushnumber(L, monotonic_clock().now());
    return 1;
}

int step(lua_State *L) {
    lua_pushnumber(L, timer_of(L).step());
    return 1;
}

int get_delta(lua_State *L) {
    lua_pushnumber(L, timer_of(L).delta());
    return 1;
}

int get_fps(lua_State *L) {
    lua_pushinteger(L, timer_of(L).fps());
    return 1;
}

int wait_for_refresh(lua_State *L) {
    timer_of(L).wait_for_refresh();
    return 0;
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
    static_assert(std::is_trivially_destructible_v<FrameTimer>, "the userdata has no __gc");
    new (lua_newuserdata(L, sizeof(FrameTimer))) FrameTimer(monotonic_clock(), device_refresh_hz());
    for (const luaL_Reg *f = fns; f->name; ++f) {
        lua_pushvalue(L, -1);
        lua_pushcclosure(L, f->func, 1);
        lua_setfield(L, -3, f->name);
    }
    lua_pushcclosure(L, wait_for_refresh, 1);
}

} // namespace trel::love

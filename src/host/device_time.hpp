// The game's time is the device's. A game reads the date with os.time() and os.date(), as a
// game on the device reads the device's date, which follows its owner's changes; here the
// device's date is the device clock (moved by `trelctl clock`). The host sets this up in the
// script state, so the built-in stand-in and a framework loaded with TREL_FRAMEWORK get the
// same. love.timer stays the frames' monotonic clock.
#pragma once

#include <lua.hpp>

namespace trel::host {

// In a new state with the standard libraries open: os.time() with no argument (or nil) gives
// the device clock's now, in whole Unix seconds; os.date(format) with no time (or nil) formats
// that now. os.time(table) and os.date(format, time) are the engine's, unchanged.
void use_device_clock_in_os(lua_State *L);

} // namespace trel::host

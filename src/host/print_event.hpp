// What the game's scripts print is also an event: each line a `print` writes goes to standard
// output as before and is published as {"kind": "print", "piece": "game", "text": LINE}, so a
// test can wait on the game's own words. Set in the script state by the host, so the built-in
// stand-in and a framework loaded with TREL_FRAMEWORK print the same way.
#pragma once

#include <cstddef>

#include <lua.hpp>

namespace trel::host {

// The longest text of one print event; the rest of a longer line is left out of the event (its
// "cut" says how many bytes), never out of standard output.
inline constexpr std::size_t kPrintTextBytes = 64 * 1024;

// Replaces the global `print` of a new state with one that writes what the engine's own writes
// and publishes each line.
void publish_prints(lua_State *L);

} // namespace trel::host

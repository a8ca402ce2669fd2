// The script state's call stack for the crash reporter: a crash on the main thread records
// where the scripts were (file, line, function), read at the crash without allocating.
#pragma once

#include <lua.hpp>

namespace trel::host {

// From now on a crash on this thread records the call stack of `L` (null: none, before the
// state is closed).
void trace_scripts_at_crash(lua_State *L);

} // namespace trel::host

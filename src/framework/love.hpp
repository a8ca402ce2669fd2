// The game framework stand-in: what the host needs of the framework, and no more.
#pragma once

#include <lua.hpp>

// A framework library (TREL_LOVE_SHARED) exports its entry points for the host to look up; the
// framework built into the executable keeps them inside it, so that no library loaded later
// has its own calls to them bound to the executable's.
#ifdef TREL_LOVE_SHARED
#define LOVE_EXPORT __attribute__((visibility("default")))
#else
#define LOVE_EXPORT
#endif

extern "C" {
// The framework's version text ("0.10.2"), readable before any script state exists.
LOVE_EXPORT const char *love_version(void);
// The opener of the module "love"; the host registers it in package.preload.
LOVE_EXPORT int luaopen_love(lua_State *L);
}

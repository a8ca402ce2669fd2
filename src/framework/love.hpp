// The game framework stand-in: what the host needs of the framework, and no more.
#pragma once

#include <lua.hpp>

#define LOVE_EXPORT __attribute__((visibility("default")))

extern "C" {
// The framework's version text ("0.10.2"), readable before any script state exists.
LOVE_EXPORT const char *love_version(void);
// The opener of the module "love"; the host registers it in package.preload.
LOVE_EXPORT int luaopen_love(lua_State *L);
}

// The module through which a game binds every exported function and reads the request types
// and error codes (C.qohttps_kErrorCode):
//   local C = require("trel_ffi")
// Its text (the ffi.cdef of the API list and of the list of codes) is made at compile time and
// kept in the executable; the boot preloads it into each new script state, so a game from
// anywhere can require it.
#pragma once

#include <string_view>

#include <lua.hpp>

namespace trel::host {

// The module's Lua source.
std::string_view ffi_module_source();

// The module's loader, for package.preload["trel_ffi"]: runs the source, returns ffi.C.
int open_ffi_module(lua_State *L);

} // namespace trel::host

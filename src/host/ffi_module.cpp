/*
 * Keeps the Lua source of trel_ffi as a compile-time constant and runs it in a script state on
 * request. ffi_module_source and open_ffi_module read the same array, so the text shown is the
 * text that runs.
 */
#include "host/ffi_module.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "api/trel_api_list.hpp"
#include "api/trel_codes.hpp"

namespace trel::host {

namespace {

constexpr std::string module_text() {
    return "-- trel_ffi: every function the executable exports, bound through the FFI, and the\n"
           "-- request types and error codes as constants of the same namespace.\n"
           "local ffi = require(\"ffi\")\n"
           "ffi.cdef[[\n" +
           api::cdef_text() + codes::cdef_text() +
           "]]\n"
           "return ffi.C\n";
}

// The text in the executable's read-only data, with nothing to build at run time.
constexpr auto kModule = [] {
    // The text is made twice, once for the array's size and once for its contents, because a
    // std::string's heap memory cannot outlive constant evaluation. No null terminator is stored,
    // so readers must use the size.
    std::array<char, module_text().size()> text{};
    std::string s = module_text();
    std::copy(s.begin(), s.end(), text.begin());
    return text;
}();

} // namespace

std::string_view ffi_module_source() {
    return {kModule.data(), kModule.size()};
}

int open_ffi_module(lua_State *L) {
    // On failure the loader leaves its message on the stack, which lua_error then raises.
    if (luaL_loadbuffer(L, kModule.data(), kModule.size(), "=trel_ffi") != 0)
        return lua_error(L);
    lua_call(L, 0, 1);
    return 1;
}

} // namespace trel::host

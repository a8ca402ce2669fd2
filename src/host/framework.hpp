// The game framework the host boots: the one built into the executable, or a framework
// library that TREL_FRAMEWORK names, opened at start-up.
#pragma once

#include <optional>
#include <string>

#include <lua.hpp>

namespace trel::host {

// The two entry points the host uses of a framework.
struct Framework {
    const char *(*version)(void) = nullptr; // love_version
    lua_CFunction open = nullptr;           // luaopen_love
};

// The framework built into the executable.
Framework builtin_framework();

// Opens the shared library at `path` (taken from the working folder when relative) and takes
// its love_version and luaopen_love. The library stays loaded for the rest of the process.
// On failure returns nothing and sets `error` to one line naming the path and what is
// missing.
std::optional<Framework> load_framework(const std::string &path, std::string &error);

// The framework of this process: the library TREL_FRAMEWORK names, else the built-in one.
// An empty TREL_FRAMEWORK is an error, like a library that does not load.
std::optional<Framework> chosen_framework(std::string &error);

} // namespace trel::host

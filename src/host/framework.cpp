#include "host/framework.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "framework/love.hpp"

namespace trel::host {

namespace fs = std::filesystem;

Framework builtin_framework() {
    return Framework{love_version, luaopen_love};
}

std::optional<Framework> load_framework(const std::string &path, std::string &error) {
    std::error_code ec;
    fs::path file = fs::absolute(path, ec);
    if (ec)
        file = path;
    const std::string name = "the framework library " + file.string();
    if (!fs::exists(file, ec)) {
        error = name + ": no such file";
        return std::nullopt;
    }
    if (fs::is_directory(file, ec)) {
        error = name + ": a folder, not a shared library";
        return std::nullopt;
    }
    // RTLD_LOCAL: the library's symbols stay its own and cannot displace the executable's.
    // The script engine it calls is the executable's: both link the one shared LuaJIT, which
    // the loader maps once.
    void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        error =
            name + ": not a shared library that loads (" + (why ? why : "no reason given") + ")";
        return std::nullopt;
    }
    Framework framework;
    // dlsym answers void *; POSIX guarantees that a function's address survives the trip.
    framework.version = reinterpret_cast<const char *(*)(void)>(dlsym(library, "love_version"));
    framework.open = reinterpret_cast<lua_CFunction>(dlsym(library, "luaopen_love"));
    std::string missing;
    if (!framework.version)
        missing = "love_version";
    if (!framework.open)
        missing += std::string(missing.empty() ? "" : " and ") + "luaopen_love";
    if (!missing.empty()) {
        dlclose(library);
        error = name + ": it exports no " + missing;
        return std::nullopt;
    }
    // One script engine in the process: a library with a LuaJIT of its own inside would work
    // on the host's states with another copy of the engine. Caught when it exports that copy.
    void *engine = dlsym(library, "luaL_newstate");
    if (engine && engine != reinterpret_cast<void *>(&luaL_newstate)) {
        dlclose(library);
        error = name + ": it has a script engine of its own (luaL_newstate); link it with the "
                       "shared LuaJIT that trel uses (libluajit-5.1.so.2)";
        return std::nullopt;
    }
    // A framework built on the windowing library links it; on the device that library's
    // start-up marks main as ready before SDL_main runs, so it is told so here, once it is in.
    if (auto ready = reinterpret_cast<void (*)()>(dlsym(library, "SDL_SetMainReady")))
        ready();
    return framework; // never closed: the framework runs until the process ends
}

std::optional<Framework> chosen_framework(std::string &error) {
    const char *path = std::getenv("TREL_FRAMEWORK");
    if (!path)
        return builtin_framework();
    if (!*path) {
        error = "TREL_FRAMEWORK is empty: name the framework's shared library, or unset it "
                "for the built-in framework";
        return std::nullopt;
    }
    return load_framework(path, error);
}

} // namespace trel::host
